#include "http/HttpUrl.h"

#include "vek/UrlUtil.h"

namespace nivex {

bool SplitUrl(const std::string& url, std::string& host, std::string& path) {
  if (url.empty()) return false;
  // A URL without a recognised scheme is read from its first character.
  const size_t start = vek::CUrlUtil::SchemeLength(url);
  const size_t slash = url.find('/', start);
  if (slash == std::string::npos) {
    host = url.substr(start);
    return true;
  }
  host = url.substr(start, slash - start);
  if (slash + 1 < url.size()) path = url.substr(slash + 1);
  return true;
}

std::string UrlPart(const std::string& url, EUrlPart part) {
  std::string host;
  std::string path;
  if (!SplitUrl(url, host, path)) return std::string();
  return part == EUrlPart::kHost ? host : path;
}

std::string WithoutScheme(const std::string& url) {
  return url.substr(vek::CUrlUtil::SchemeLength(url));
}

std::string UpgradeToHttps(const std::string& url) {
  if (!vek::CUrlUtil::IsHttp(url)) return url;
  return "https://" + url.substr(7);
}

bool ReplaceHost(std::string& url, const std::string& host, const std::string& domain) {
  if (host.empty()) return false;
  // Only the host itself: the same text further on in the path or the query is part of the
  // resource's name and must survive the failover.
  const size_t start = vek::CUrlUtil::SchemeLength(url);
  if (url.compare(start, host.size(), host) != 0) return false;
  url.replace(start, host.size(), domain);
  return true;
}

std::string ShownUrl(const std::string& url) { return vek::CUrlUtil::ForLog(url); }

std::string LoggedUrl(const std::string& url) { return vek::CUrlUtil::WithoutCredentials(url); }

}  // namespace nivex
