// Reading URLs as text: the one place that knows where a URL's scheme, credentials, host and
// path are.
//
// Schemes are compared without letter case ("HTTP://h/x" is an http URL), as URLs define them.
// Only "http://" and "https://" are recognised; a text without one of them has no scheme and is
// read from its first character. Nothing here allocates more than its result or throws beyond
// std::bad_alloc; every function is pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "vek/VekExport.h"

namespace vek {

class VEK_UTIL_API CUrlUtil {
 public:
  // Length of a leading "http://" (7) or "https://" (8) in any letter case; 0 when none.
  static size_t SchemeLength(const std::string& url);
  static bool IsHttp(const std::string& url) { return SchemeLength(url) == 7; }
  static bool IsHttps(const std::string& url) { return SchemeLength(url) == 8; }

  // Where the authority ("user:password@host:port") ends: at the first "/", "?" or "#" after the
  // scheme, or at the end of the text.
  static size_t AuthorityEnd(const std::string& url);
  // Where the host starts: after the scheme and after any "user:password@" of the authority.
  static size_t HostBegin(const std::string& url);

  // The URL without the "user:password@" of its authority; everything else unchanged. These two
  // strip credentials after any "scheme://", so that no log line ever shows a password.
  static std::string WithoutCredentials(const std::string& url);
  // The URL as log lines show it: without scheme and without credentials.
  static std::string ForLog(const std::string& url);

  // The host of the authority, without credentials and port, in lower case ("[::1]" keeps its
  // brackets); empty when there is none.
  static std::string HostName(const std::string& url);
};

}  // namespace vek
