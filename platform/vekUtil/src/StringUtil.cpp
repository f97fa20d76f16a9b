// Byte-string operations.
#include "vek/StringUtil.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "TextEscape.h"

namespace vek {

namespace {

// Converts between integers and text, and searches, compares, replaces, splits, trims and formats
// strings byte by byte. Both text-to-integer calls share one strict parser, and both case-blind
// comparisons share one ASCII-only helper, so neither white space nor letter case depends on the
// locale. Failed conversions yield 0 or an empty string, with the optional ok flag telling them
// from real results.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Bytes outside A to Z pass unchanged, so accented or multibyte letters match only when identical.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoreCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Whole-text integer parse: white space around the number is allowed, nothing else.
bool ParseInt64(const std::string& text, int base, long long& value) {
  value = 0;
  // Base 0 is let through: strtoll then goes by the prefix, reading "0x1f" as 31 and "010" as 8.
  if (base != 0 && (base < 2 || base > 36)) return false;
  size_t begin = 0;
  while (begin < text.size() && IsSpace(text[begin])) ++begin;
  if (begin == text.size()) return false;
  const char* start = text.c_str() + begin;
  char* end = nullptr;
  // strtoll does not reset errno on success, so an old ERANGE would reject a good number.
  errno = 0;
  long long parsed = strtoll(start, &end, base);
  if (end == start || errno == ERANGE || errno == EINVAL) return false;
  // Counted from the start of text, not from the first digit, so it can index text directly.
  size_t pos = static_cast<size_t>(end - text.c_str());
  // A zero byte inside the text ends strtoll early; it is not white space.
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos != text.size()) return false;
  value = parsed;
  return true;
}

}  // namespace

std::string CStringUtil::IntToString(long long value, bool* ok, int base) {
  if (base < 2 || base > 36) {
    if (ok) *ok = false;
    return "";
  }
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Work on the magnitude as unsigned, so LLONG_MIN does not overflow.
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  // The longest result is 64 binary digits and a sign, 65 characters.
  char buffer[72];
  size_t pos = sizeof(buffer);
  // Digits come out lowest first, so the buffer fills from its end. The body runs once even for 0,
  // giving "0".
  do {
    buffer[--pos] = kDigits[magnitude % static_cast<unsigned>(base)];
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (value < 0) buffer[--pos] = '-';
  if (ok) *ok = true;
  return std::string(buffer + pos, sizeof(buffer) - pos);
}

int CStringUtil::StringToInt(const std::string& text, bool* ok, int base) {
  long long value = 0;
  // 3000000000 parses as 64 bits but exceeds INT_MAX, so it fails here and the result is 0.
  bool bOk = ParseInt64(text, base, value) && value >= INT_MIN && value <= INT_MAX;
  if (ok) *ok = bOk;
  return bOk ? static_cast<int>(value) : 0;
}

long long CStringUtil::StringToInt64(const std::string& text, bool* ok, int base) {
  long long value = 0;
  bool bOk = ParseInt64(text, base, value);
  if (ok) *ok = bOk;
  return bOk ? value : 0;
}

bool CStringUtil::stringContains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool CStringUtil::stringEqual(const std::string& a, const std::string& b, bool bCaseSensitive) {
  if (a.size() != b.size()) return false;
  if (bCaseSensitive) return a == b;
  return EqualIgnoreCase(a.data(), b.data(), a.size());
}

std::string CStringUtil::stringRemove(const std::string& text, const std::string& part) {
  std::string out = text;
  // A single pass: removing "ab" from "aabb" leaves "ab", which is not removed again.
  stringReplace(out, part, "");
  return out;
}

int CStringUtil::stringReplace(std::string& text, const std::string& from, const std::string& to) {
  // An empty from would match at every position without moving forward.
  if (from.empty()) return 0;
  std::string out;
  int count = 0;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    if (count == 0) out.reserve(text.size());
    out.append(text, pos, hit - pos);
    out.append(to);
    // The search resumes after the hit in the old text, so inserted text is not searched: "a" to
    // "aa" turns "aba" into "aabaa", count 2.
    pos = hit + from.size();
    ++count;
  }
  if (count == 0) return 0;
  out.append(text, pos, std::string::npos);
  // text is untouched until this swap, so a failed allocation leaves it as it was.
  text.swap(out);
  return count;
}

std::vector<std::string> CStringUtil::stringSplit(const std::string& text,
                                                  const std::string& separator, bool bKeepEmpty) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return pieces;
  }
  if (text.empty()) return pieces;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(separator, pos);
    size_t end = hit == std::string::npos ? text.size() : hit;
    // "a,,b" gives three pieces with bKeepEmpty and two without; a trailing separator likewise
    // adds an empty last piece only with it.
    if (bKeepEmpty || end > pos) pieces.emplace_back(text, pos, end - pos);
    if (hit == std::string::npos) break;
    pos = hit + separator.size();
  }
  return pieces;
}

bool CStringUtil::stringStartWith(const std::string& text, const std::string& prefix,
                                  bool bIgnoreCase) {
  // Also keeps the case-blind comparison from reading past the end of text.
  if (prefix.size() > text.size()) return false;
  if (!bIgnoreCase) return text.compare(0, prefix.size(), prefix) == 0;
  return EqualIgnoreCase(text.data(), prefix.data(), prefix.size());
}

std::string CStringUtil::stringTrimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string CStringUtil::EscapeControl(const std::string& text) {
  std::string out;
  textescape::AppendEscaped(out, text.data(), text.size(), static_cast<size_t>(-1));
  return out;
}

std::string CStringUtil::EscapeInvalidUtf8(const std::string& text) {
  return textescape::EscapeInvalidUtf8(text);
}

std::string& CStringUtil::strprintf(std::string& out, const char* format, ...) {
  out.clear();
  if (format == nullptr) return out;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n >= 0) {
    // n excludes the terminating zero: 511 characters still fit, 512 need the second pass.
    if (static_cast<size_t>(n) < sizeof(small)) {
      out.assign(small, static_cast<size_t>(n));
    } else {
      try {
        // One byte more for the terminating zero, cut off again after formatting.
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&out[0], out.size(), format, again);
        out.resize(static_cast<size_t>(n));
      } catch (...) {
        out.clear();
      }
    }
  }
  va_end(again);
  return out;
}

}  // namespace vek
