#include "RecordCheck.h"

#include <algorithm>
#include <string>

#include "vek/UrlUtil.h"

namespace vek {
namespace httpimpl {

bool ValidateRecord(const HttpUtilInfo& info, Outcome& outcome) {
  auto refuse = [&outcome](CURLcode code, const char* why) {
    outcome.eCurl = code;
    outcome.nStatus = 0;
    outcome.strDetail = why;
    return false;
  };
  if (info.strUrl.empty()) return refuse(CURLE_URL_MALFORMAT, "empty URL");
  // Only http and https: any other scheme (file, ftp, gopher, dict, ...) and a URL without one
  // are refused before libcurl sees them.
  const std::string& url = info.strUrl;
  if (CUrlUtil::SchemeLength(url) == 0) {
    return refuse(CURLE_UNSUPPORTED_PROTOCOL, "only http and https URLs are allowed");
  }
  // The authority must name a host: libcurl would read "http:///x" as the host "x". Looked at
  // in place, as offsets into the URL (this runs for every request).
  const size_t begin = CUrlUtil::HostBegin(url);
  const size_t end = CUrlUtil::AuthorityEnd(url);
  // A bracketed host runs up to and with its bracket (none within the authority: no host);
  // any other up to the port's colon.
  const char* first = url.data() + begin;
  const char* last = url.data() + end;
  size_t hostSize = 0;
  if (first < last && *first == '[') {
    const char* close = std::find(first, last, ']');
    hostSize = close == last ? 0 : static_cast<size_t>(close + 1 - first);
  } else {
    hostSize = static_cast<size_t>(std::find(first, last, ':') - first);
  }
  if (hostSize == 0) return refuse(CURLE_URL_MALFORMAT, "malformed URL or no host");
  // Anything else libcurl cannot parse fails in libcurl (CURLE_URL_MALFORMAT) before it sends.
  if (info.nPort > 65535) return refuse(CURLE_BAD_FUNCTION_ARGUMENT, "port out of range");
  if (info.nTimeout == 0 || info.nTimeout > kMaxTimeLimitMs || info.nConnectTimeout == 0 ||
      info.nConnectTimeout > kMaxTimeLimitMs) {
    return refuse(CURLE_BAD_FUNCTION_ARGUMENT, "time limit out of range (1 ms to 24 h)");
  }
  for (const auto& line : info.vecHeaders) {
    // A line break inside a header line would let it write further header lines (or a body).
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return c == '\r' || c == '\n' || c == '\0'; })) {
      return refuse(CURLE_BAD_FUNCTION_ARGUMENT, "header line holds a line break");
    }
  }
  return true;
}

}  // namespace httpimpl
}  // namespace vek
