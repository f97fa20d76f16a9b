#include "TransferOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/NivexFileNames.h"
#include "vek/UrlUtil.h"

namespace nivexctl {

TransferOptions ReadTransferOptions(const CParsedArgs& args) {
  TransferOptions options;
  if (args.Has("timeout")) {
    options.nTimeoutMs = static_cast<unsigned int>(
        CCommandLine::ParseNumber(args.Get("timeout"), 1, 86400000, "--timeout"));
  }
  options.bUseSrvDomain = !args.Has("no-server-list");
  options.bCheckMd5 = !args.Has("no-md5");
  for (const auto& header : args.GetAll("header")) {
    size_t colon = header.find(':');
    // A colon at index 0 means an empty name, so ':x' is refused, while 'X:' passes with an empty
    // value.
    if (colon == std::string::npos || colon == 0) {
      throw CUsageError("--header must read 'Name: value', not '" + header + "'");
    }
    if (header.find_first_of("\r\n") != std::string::npos) {
      throw CUsageError("--header must not contain a line break");
    }
    options.vecHeaders.push_back(header);
  }
  return options;
}

void RequireHttpUrl(const std::string& url) {
  bool http = url.compare(0, 7, "http://") == 0;
  bool https = url.compare(0, 8, "https://") == 0;
  size_t hostStart = http ? 7 : 8;
  if ((!http && !https) || url.size() <= hostStart || url[hostStart] == '/') {
    throw CUsageError("URL must start with http:// or https:// and name a host, not '" + url + "'");
  }
  if (url.find_first_of(" \r\n\t") != std::string::npos) {
    throw CUsageError("URL must not contain white space");
  }
}

std::string HostOfUrl(const std::string& url) {
  const size_t begin = vek::CUrlUtil::HostBegin(url);
  return url.substr(begin, vek::CUrlUtil::AuthorityEnd(url) - begin);
}

std::string ShownUrl(const std::string& url) { return vek::CUrlUtil::WithoutCredentials(url); }

std::string ShownHost(const std::string& host) {
  const size_t begin = vek::CUrlUtil::HostBegin(host);
  if (begin == 0) return host;
  const std::string credentials = host.substr(0, begin - 1);
  return credentials.substr(0, credentials.find(':')) + ":***@" + host.substr(begin);
}

std::string MakePrivateTempDir(const std::string& name, std::string& why) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      nivex::filenames::PrivateTempDirPattern(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", name);
  if (mkdtemp(&pattern[0]) == nullptr) {
    why = "cannot make a temporary directory in " + pattern.substr(0, pattern.rfind('/')) + ": " +
          std::strerror(errno);
    return std::string();
  }
  return pattern;
}

}  // namespace nivexctl
