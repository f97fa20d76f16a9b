// Reading the redirect-info answer (see RedirectInfoAnswer.h).
#include "http/RedirectInfoAnswer.h"

#include <json/json.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "vek/LogMessage.h"

namespace {

constexpr char kLogSource[] = "HttpWork";
// The answer is a small flat object; anything far larger or deeper is not one.
const int kMaxAnswerDepth = 32;

}  // namespace

namespace nivex {
namespace {

// True when path, put after "scheme://host/", can only name a resource on that host: no byte a
// URL parser could split or drop (control characters, blanks, "\\", "#"), no leading "/" and no
// "//" (which some parsers read as the start of an authority), and no "." or ".." segment. A
// query after "?" is allowed, as the caller's own path may carry one.
bool IsSafeAnswerPath(const std::string& path) {
  if (path.empty() || path[0] == '/') {
    return false;
  }
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '#') {
      return false;
    }
  }
  const std::string pathPart = path.substr(0, path.find('?'));
  if (pathPart.find("//") != std::string::npos) {
    return false;
  }
  std::istringstream segments(pathPart);
  std::string segment;
  while (std::getline(segments, segment, '/')) {
    if (segment == "." || segment == "..") {
      return false;
    }
  }
  return true;
}

// Parses the answer text into root. Depth and size are bounded, so a hostile answer can neither
// exhaust the stack nor make the parse itself the expensive part of a download.
bool ParseAnswer(const std::string& text, Json::Value& root) {
  if (text.size() > kMaxRedirectInfoAnswerBytes) {
    return false;
  }
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = kMaxAnswerDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const std::exception&) {
    // JsonCpp reports an exceeded depth limit by throwing.
    return false;
  }
}

}  // namespace

bool ReadRedirectInfoAnswer(const std::string& answer, const std::string& url,
                            const std::string& subPath, const std::string& proxyHost,
                            CHttpWork::ProxyResponseInfo& info) {
  Json::Value parsed;
  if (!ParseAnswer(answer, parsed)) {
    VEK_LOG(vek::VEK_LOG_WARN, "parse redirect url fail for %s", answer.c_str());
    return false;
  }
  // Read through a const reference: looking up a missing member must not add it.
  const Json::Value& root = parsed;
  if (!root.isObject()) {
    return false;
  }
  const Json::Value& code = root["code"];
  if (!code.isInt()) {
    return false;
  }
  if (code.asInt() != 1) {
    VEK_LOG(vek::VEK_LOG_WARN, "request redirect info fail for %s, code is %d", url.c_str(),
            code.asInt());
    return false;
  }

  const Json::Value& proxyPath = root["proxyPath"];
  if (proxyPath.isString()) {
    const std::string path = proxyPath.asString();
    if (!path.empty() && !proxyHost.empty()) {
      if (IsSafeAnswerPath(path)) {
        info.strProxyUrl = "http://" + proxyHost + "/" + path;
      } else {
        VEK_LOG(vek::VEK_LOG_WARN, "refuse proxyPath %s of redirect info for %s", path.c_str(),
                url.c_str());
      }
    }
  }

  const Json::Value& proxyPort = root["proxyPort"];
  if (proxyPort.isInt()) {
    const int port = proxyPort.asInt();
    if (port >= 1 && port <= 65535) {
      info.nProxyPort = port;
    } else {
      VEK_LOG(vek::VEK_LOG_WARN, "refuse proxyPort %d of redirect info for %s", port, url.c_str());
    }
  }

  const Json::Value& redirectPath = root["redirectPath"];
  if (redirectPath.isString() && !redirectPath.asString().empty()) {
    const std::string path = redirectPath.asString();
    if (IsSafeAnswerPath(path)) {
      // The sub path is always the tail of the URL, so this keeps scheme, host and port
      // exactly as the caller gave them. A text replacement over the whole URL would also
      // rewrite a copy of the path inside the host ("http://h/h").
      info.strRedirectUrl = url.substr(0, url.size() - subPath.size()) + path;
    } else {
      VEK_LOG(vek::VEK_LOG_WARN, "refuse redirectPath %s of redirect info for %s", path.c_str(),
              url.c_str());
    }
  }

  const Json::Value& md5 = root["md5"];
  if (md5.isString()) {
    info.strFileMd5 = md5.asString();
  }
  return true;
}

}  // namespace nivex
