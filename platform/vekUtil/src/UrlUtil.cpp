#include "vek/UrlUtil.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace vek {

namespace {

// Length of any leading "scheme://" (letters, digits, "+", "-", "." after a first letter), for
// the functions that must strip credentials whatever the scheme; 0 when none.
size_t AnySchemeLength(const std::string& url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  size_t i = 1;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  return url.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

// The first "/", "?" or "#" at or after begin, or the end of the text. A plain loop: these
// functions run several times for every request, and find_first_of searches its set of three
// characters once for every character of the URL.
size_t AuthorityEndFrom(const std::string& url, size_t begin) {
  const size_t size = url.size();
  const char* text = url.data();
  size_t i = begin;
  while (i < size && text[i] != '/' && text[i] != '?' && text[i] != '#') ++i;
  return i < size ? i : size;
}

// Start of the host after the credentials of an authority that starts at begin.
size_t HostAfterCredentials(const std::string& url, size_t begin) {
  const size_t end = AuthorityEndFrom(url, begin);
  // The last "@" of the authority ends the credentials (a password may hold an "@" itself).
  for (size_t i = end; i > begin; --i) {
    if (url[i - 1] == '@') return i;
  }
  return begin;
}

}  // namespace

size_t CUrlUtil::SchemeLength(const std::string& url) {
  if (url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0) return 7;
  if (url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0) return 8;
  return 0;
}

size_t CUrlUtil::AuthorityEnd(const std::string& url) {
  return AuthorityEndFrom(url, SchemeLength(url));
}

size_t CUrlUtil::HostBegin(const std::string& url) {
  return HostAfterCredentials(url, SchemeLength(url));
}

std::string CUrlUtil::WithoutCredentials(const std::string& url) {
  const size_t begin = AnySchemeLength(url);
  const size_t host = HostAfterCredentials(url, begin);
  if (host == begin) return url;
  return url.substr(0, begin) + url.substr(host);
}

std::string CUrlUtil::ForLog(const std::string& url) {
  return url.substr(HostAfterCredentials(url, AnySchemeLength(url)));
}

std::string CUrlUtil::HostName(const std::string& url) {
  const size_t begin = HostBegin(url);
  const size_t end = AuthorityEnd(url);
  size_t hostEnd = begin;
  if (begin < end && url[begin] == '[') {
    const size_t close = url.find(']', begin);
    hostEnd = (close == std::string::npos || close >= end) ? begin : close + 1;
  } else {
    hostEnd = std::min(url.find(':', begin), end);
  }
  std::string host = url.substr(begin, hostEnd - begin);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host;
}

}  // namespace vek
