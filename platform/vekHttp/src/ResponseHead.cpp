#include "ResponseHead.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vek {
namespace httpimpl {

namespace {

bool StartsWithNoCase(const char* text, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  return length >= n && strncasecmp(text, prefix, n) == 0;
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// The first coding of a Transfer-Encoding value that is not chunked (lower case, without
// parameters, at most 64 characters), or empty when there is none.
std::string UnaskedCoding(const std::string& value) {
  size_t begin = 0;
  while (begin <= value.size()) {
    size_t end = value.find(',', begin);
    if (end == std::string::npos) end = value.size();
    std::string coding = Trim(value.substr(begin, end - begin));
    coding = Trim(coding.substr(0, coding.find(';')));
    std::transform(coding.begin(), coding.end(), coding.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!coding.empty() && coding != "chunked") return coding.substr(0, 64);
    begin = end + 1;
  }
  return std::string();
}

// One line of a response head (the status line or a header line); 0 refuses the answer.
size_t ReadHeadLine(char* data, size_t length, ResponseHead& head) {
  // Called for every header line of every request: only lines starting with one of these
  // letters matter.
  const char first = length > 0 ? static_cast<char>(data[0] | 0x20) : '\0';
  if (first != 'h' && first != 'c' && first != 't' && first != 'e' && first != 'l' &&
      first != 'd') {
    return length;
  }
  if (StartsWithNoCase(data, length, "HTTP/")) {
    head = ResponseHead();
    std::string line(data, length);
    size_t space = line.find(' ');
    if (space != std::string::npos)
      head.nStatus = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return length;
  }
  if (StartsWithNoCase(data, length, "content-length:")) {
    uint64_t value = 0;
    if (!head.bTransferCoded && ParseUnsigned(Trim(std::string(data + 15, length - 15)), value) &&
        value <= static_cast<uint64_t>(INT64_MAX)) {
      head.nContentLength = static_cast<int64_t>(value);
    }
  } else if (StartsWithNoCase(data, length, "transfer-encoding:")) {
    // The coding overrides any Content-Length (libcurl reads the body by the coding too), so no
    // check is ever made on a length that the body does not keep.
    head.bTransferCoded = true;
    head.nContentLength = -1;
    head.strUnaskedCoding = UnaskedCoding(std::string(data + 18, length - 18));
    if (!head.strUnaskedCoding.empty()) return 0;
  } else if (StartsWithNoCase(data, length, "content-range:")) {
    ParseContentRange(Trim(std::string(data + 14, length - 14)), head);
  } else if (StartsWithNoCase(data, length, "etag:")) {
    head.strETag = Trim(std::string(data + 5, length - 5));
  } else if (StartsWithNoCase(data, length, "last-modified:")) {
    head.strLastModified = Trim(std::string(data + 14, length - 14));
  } else if (StartsWithNoCase(data, length, "date:")) {
    head.strDate = Trim(std::string(data + 5, length - 5));
  }
  return length;
}

}  // namespace

// Digits only, no sign, no overflow.
bool ParseUnsigned(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

size_t HeadCallback(char* data, size_t size, size_t count, void* user) {
  // libcurl is C: no exception may pass through it. Returning less than the length aborts.
  try {
    return ReadHeadLine(data, size * count, *static_cast<ResponseHead*>(user));
  } catch (...) {
    return 0;
  }
}

bool ParseContentRange(const std::string& value, ResponseHead& head) {
  head.bHasContentRange = false;
  head.bRangeUnsatisfied = false;
  head.nRangeTotal = -1;
  if (value.size() < 6 || strncasecmp(value.c_str(), "bytes ", 6) != 0) return false;
  std::string rangeText = Trim(value.substr(6));
  size_t slash = rangeText.find('/');
  if (slash == std::string::npos) return false;
  std::string range = rangeText.substr(0, slash);
  std::string total = rangeText.substr(slash + 1);
  uint64_t number = 0;
  if (total != "*") {
    if (!ParseUnsigned(total, number) || number > static_cast<uint64_t>(INT64_MAX)) return false;
    head.nRangeTotal = static_cast<int64_t>(number);
  }
  if (range == "*") {
    if (head.nRangeTotal < 0) return false;
    head.bRangeUnsatisfied = true;
    head.bHasContentRange = true;
    return true;
  }
  size_t dash = range.find('-');
  uint64_t first = 0, last = 0;
  if (dash == std::string::npos || !ParseUnsigned(range.substr(0, dash), first) ||
      !ParseUnsigned(range.substr(dash + 1), last) || last < first ||
      (head.nRangeTotal >= 0 && last >= static_cast<uint64_t>(head.nRangeTotal))) {
    head.nRangeTotal = -1;
    return false;
  }
  head.nRangeFirst = first;
  head.nRangeLast = last;
  head.bHasContentRange = true;
  return true;
}

}  // namespace httpimpl
}  // namespace vek
