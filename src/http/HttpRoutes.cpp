// The routes of a GET download: the cache proxy and the redirect URL that the redirect-info query
// names, then the caller's URL over the server domains.
//
// The redirect-info answer comes from the network, so nothing in it is trusted to shape a URL
// beyond a path: the cache proxy URL is always "http://" + the configured SOCKS5 proxy host + "/"
// + path, the redirect URL always keeps the caller's scheme, host and port and changes only the
// path, and a path that could be read as anything else is refused (IsSafeAnswerPath).
#include <json/json.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "GlobalDomainConfig.h"
#include "http/HttpWork.h"
#include "nivex/DeploymentSettings.h"
#include "vek/LogMessage.h"
#include "vek/StringUtil.h"

namespace {

const char kLogSource[] = "HttpWork";
const char kRedirectInfoPath[] = "/file_policy/file";
const unsigned int kRedirectInfoTimeoutMs = 10000;
// The answer is a small flat object; anything far larger or deeper is not one.
const size_t kMaxAnswerBytes = 1024 * 1024;
const int kMaxAnswerDepth = 32;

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
  if (text.size() > kMaxAnswerBytes) {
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

bool CHttpWork::HttpGetRequestWithoutCallback(HttpRequestInfo& request) {
  vek::CLogMessage* logger = vek::CLogMessage::GetInstance();
  try {
    logger->log(vek::VEK_LOG_INFO, kLogSource, __LINE__, "start do http get request for %s",
                RemoveProtocol(request.strUrl).c_str());
    request.strCallerUrl = request.strUrl;

    if (request.bUseCacheProxy && !CGlobalDomainConfig::GetInstance()->IsDisableRedirectRequest()) {
      SetHttpRequestStage(request, HTTP_REQUEST_STAGE_CACHE_PROXY);
      ProxyResponseInfo proxyInfo;
      if (RequestProxyUrlInfo(request, proxyInfo)) {
        if (!proxyInfo.strProxyUrl.empty()) {
          HttpRequestInfo proxyRequest = CreateRequestInfoForProxy(request, proxyInfo);
          proxyRequest.nRequestRoute = 2;
          request.nRequestRoute = 2;
          if (HttpRequestForCacheProxy(proxyRequest, proxyInfo.strFileMd5)) {
            // The caller sees the cache proxy's record: its URL, port, answer and MD5 result.
            request = proxyRequest;
            logger->log(vek::VEK_LOG_INFO, kLogSource, __LINE__,
                        "http download by cache proxy success for %s",
                        proxyRequest.strUrl.c_str());
            return true;
          }
          logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                      "http download by cache proxy fail for %s", proxyRequest.strUrl.c_str());
        }

        SetHttpRequestStage(request, HTTP_REQUEST_STAGE_REDIRECT);
        if (!proxyInfo.strRedirectUrl.empty()) {
          request.strUrl = proxyInfo.strRedirectUrl;
          request.nRequestRoute = 1;
          if (HttpGetRequestWithCachedDomain(request)) {
            logger->log(vek::VEK_LOG_INFO, kLogSource, __LINE__,
                        "http download from redirect url success with %s",
                        request.strUrl.c_str());
            return true;
          }
          logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                      "http download from redirect url fail with %s", request.strUrl.c_str());
        }
      }
    }

    SetHttpRequestStage(request, HTTP_REQUEST_STAGE_SRV_DOMAIN);
    request.nRequestRoute = 0;
    request.strUrl = request.strCallerUrl;
    return HttpGetRequestWithCachedDomain(request);
  } catch (const std::exception& e) {
    logger->log(vek::VEK_LOG_ERROR, kLogSource, __LINE__, "http get request failed: %s",
                e.what());
  } catch (...) {
    logger->log(vek::VEK_LOG_ERROR, kLogSource, __LINE__, "http get request failed");
  }
  return false;
}

bool CHttpWork::RequestProxyUrlInfo(const HttpRequestInfo& request,
                                    ProxyResponseInfo& proxyInfo) {
  vek::CLogMessage* logger = vek::CLogMessage::GetInstance();
  try {
    const std::string url = request.strUrl;
    const std::string subPath = GetSubPathByUrl(url);
    if (subPath.empty()) {
      logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__, "%s has no sub path", url.c_str());
      return false;
    }

    Json::Value body(Json::objectValue);
    body["filePath"] = subPath;
    body["uuid"] = GetUuid();

    HttpRequestInfo query = request;
    query.strUrl = std::string("http://") + nivex::deployment::kRedirectInfoHost + kRedirectInfoPath;
    query.strPostData = body.toStyledString();
    query.nTimeout = kRedirectInfoTimeoutMs;
    // Whatever the caller's record held from an earlier transfer is not this query's answer.
    query.strResponse.clear();
    if (!PostBuffer(query) || query.strResponse.empty()) {
      return false;
    }

    Json::Value parsed;
    if (!ParseAnswer(query.strResponse, parsed)) {
      logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__, "parse redirect url fail for %s",
                  query.strResponse.c_str());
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
      logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                  "request redirect info fail for %s, code is %d", url.c_str(), code.asInt());
      return false;
    }

    const Json::Value& proxyPath = root["proxyPath"];
    if (proxyPath.isString()) {
      const std::string path = proxyPath.asString();
      const std::string proxyHost = CGlobalDomainConfig::GetInstance()->GetSock5ProxyHost();
      if (!path.empty() && !proxyHost.empty()) {
        if (IsSafeAnswerPath(path)) {
          proxyInfo.strProxyUrl = "http://" + proxyHost + "/" + path;
        } else {
          logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                      "refuse proxyPath %s of redirect info for %s", path.c_str(), url.c_str());
        }
      }
    }

    const Json::Value& proxyPort = root["proxyPort"];
    if (proxyPort.isInt()) {
      const int port = proxyPort.asInt();
      if (port >= 1 && port <= 65535) {
        proxyInfo.nProxyPort = port;
      } else {
        logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                    "refuse proxyPort %d of redirect info for %s", port, url.c_str());
      }
    }

    const Json::Value& redirectPath = root["redirectPath"];
    if (redirectPath.isString() && !redirectPath.asString().empty()) {
      const std::string path = redirectPath.asString();
      if (IsSafeAnswerPath(path)) {
        // The sub path is always the tail of the URL, so this keeps scheme, host and port
        // exactly as the caller gave them. A text replacement over the whole URL would also
        // rewrite a copy of the path inside the host ("http://h/h").
        proxyInfo.strRedirectUrl = url.substr(0, url.size() - subPath.size()) + path;
      } else {
        logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                    "refuse redirectPath %s of redirect info for %s", path.c_str(), url.c_str());
      }
    }

    const Json::Value& md5 = root["md5"];
    if (md5.isString()) {
      proxyInfo.strFileMd5 = md5.asString();
    }
    return true;
  } catch (const std::exception& e) {
    logger->log(vek::VEK_LOG_ERROR, kLogSource, __LINE__, "redirect info query failed: %s",
                e.what());
  } catch (...) {
    logger->log(vek::VEK_LOG_ERROR, kLogSource, __LINE__, "redirect info query failed");
  }
  return false;
}

HttpRequestInfo CHttpWork::CreateRequestInfoForProxy(const HttpRequestInfo& request,
                                                     ProxyResponseInfo proxyInfo) {
  // The cache proxy is reached directly, over plain HTTP, without a certificate.
  HttpRequestInfo proxyRequest = request;
  proxyRequest.strUrl = proxyInfo.strProxyUrl;
  proxyRequest.nPort = proxyInfo.nProxyPort;
  proxyRequest.bUseProxy = false;
  proxyRequest.strProxy.clear();
  proxyRequest.bUseCert = false;
  proxyRequest.strCertPath.clear();
  return proxyRequest;
}

bool CHttpWork::HttpRequestForCacheProxy(HttpRequestInfo& request, std::string fileMd5) {
  vek::CLogMessage* logger = vek::CLogMessage::GetInstance();
  if (request.httpRequestCallback == nullptr) {
    logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                "cache proxy http request callback is null");
    return false;
  }
  // One transfer on the record as it stands: no preparation, no failover, no companion file.
  if (!request.httpRequestCallback(request)) {
    logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                "cache proxy http request fail for %s, http code : %s, curl ret : %s",
                request.strUrl.c_str(),
                vek::CStringUtil::IntToString(request.nHttpCode).c_str(),
                vek::CStringUtil::IntToString(request.nCurlCode).c_str());
    return false;
  }
  if (fileMd5.empty()) {
    logger->log(vek::VEK_LOG_WARN, kLogSource, __LINE__,
                "cache proxy file md5 is empty, do not verify for it, cache proxy url is %s",
                request.strUrl.c_str());
    return true;
  }
  // Checked whatever the record's bCheckMd5: the answer's digest is the only check this route has.
  return CheckMd5(request, fileMd5, false);
}
