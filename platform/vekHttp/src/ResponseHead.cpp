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

// The value of a header line after its name of nameSize characters, without the blanks and
// the line break around it (" \t\r\n"), as a pointer and a length into the line.
struct Value {
  const char* pData;
  size_t nSize;
  std::string Text() const { return std::string(pData, nSize); }
};

Value ValueOf(const char* data, size_t length, size_t nameSize) {
  const char* begin = data + nameSize;
  const char* end = data + length;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(*begin)) ++begin;
  while (end > begin && blank(end[-1])) --end;
  return Value{begin, static_cast<size_t>(end - begin)};
}

// ParseUnsigned of the text at data, size bytes.
bool ParseDigits(const char* data, size_t size, uint64_t& value) {
  if (size == 0 || size > 19) return false;
  value = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string Trim(const std::string& text) { return ValueOf(text.data(), text.size(), 0).Text(); }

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

// The status code of a status line ("HTTP/1.1 200 OK"): what strtol reads after its first blank;
// 0 without a blank. strtol needs a terminated text: the rest of the line is copied, onto the
// stack when it is of a usual length.
long StatusOf(const char* data, size_t length) {
  const char* space = static_cast<const char*>(std::memchr(data, ' ', length));
  if (space == nullptr) return 0;
  const size_t rest = length - static_cast<size_t>(space + 1 - data);
  char shortCopy[64];
  std::string longCopy;
  const char* text = shortCopy;
  if (rest < sizeof(shortCopy)) {
    std::memcpy(shortCopy, space + 1, rest);
    shortCopy[rest] = '\0';
  } else {
    longCopy.assign(space + 1, rest);
    text = longCopy.c_str();
  }
  return std::strtol(text, nullptr, 10);
}

// One line of a response head (the status line or a header line); 0 refuses the answer. Called
// for every line of every answer: the line's first letter tells which of the names it may start
// with, and the values are read in place.
size_t ReadHeadLine(char* data, size_t length, ResponseHead& head) {
  const char first = length > 0 ? static_cast<char>(data[0] | 0x20) : '\0';
  if (first == 'h' && StartsWithNoCase(data, length, "HTTP/")) {
    head = ResponseHead();
    head.nStatus = StatusOf(data, length);
  } else if (first == 'c' && StartsWithNoCase(data, length, "content-length:")) {
    const Value text = ValueOf(data, length, 15);
    uint64_t value = 0;
    if (!head.bTransferCoded && ParseDigits(text.pData, text.nSize, value) &&
        value <= static_cast<uint64_t>(INT64_MAX)) {
      head.nContentLength = static_cast<int64_t>(value);
    }
  } else if (first == 't' && StartsWithNoCase(data, length, "transfer-encoding:")) {
    // The coding overrides any Content-Length (libcurl reads the body by the coding too), so no
    // check is ever made on a length that the body does not keep.
    head.bTransferCoded = true;
    head.nContentLength = -1;
    head.strUnaskedCoding = UnaskedCoding(std::string(data + 18, length - 18));
    if (!head.strUnaskedCoding.empty()) return 0;
  } else if (first == 'c' && StartsWithNoCase(data, length, "content-range:")) {
    ParseContentRange(ValueOf(data, length, 14).Text(), head);
  } else if (first == 'e' && StartsWithNoCase(data, length, "etag:")) {
    const Value value = ValueOf(data, length, 5);
    head.strETag.assign(value.pData, value.nSize);
  } else if (first == 'l' && StartsWithNoCase(data, length, "last-modified:")) {
    const Value value = ValueOf(data, length, 14);
    head.strLastModified.assign(value.pData, value.nSize);
  } else if (first == 'd' && StartsWithNoCase(data, length, "date:")) {
    const Value value = ValueOf(data, length, 5);
    head.strDate.assign(value.pData, value.nSize);
  }
  return length;
}

}  // namespace

// Digits only, no sign, no overflow.
bool ParseUnsigned(const std::string& text, uint64_t& value) {
  return ParseDigits(text.data(), text.size(), value);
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
