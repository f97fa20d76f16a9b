// Byte-string operations. Strings are taken as bytes; only the two escapes read UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vek/VekExport.h"

namespace vek {

class VEK_UTIL_API CStringUtil {
 public:
  // Decimal (or other base, 2 to 36) text of value; ok, when given, receives false for a bad
  // base (the result is then empty).
  static std::string IntToString(long long value, bool* ok = nullptr, int base = 10);

  // Parses a whole text as an integer in base (2 to 36; 0 selects by prefix as strtol does).
  // Leading and trailing white space is allowed, nothing else: "12a", "", " " and values
  // outside the int range give 0 with ok false.
  static int StringToInt(const std::string& text, bool* ok = nullptr, int base = 10);
  static long long StringToInt64(const std::string& text, bool* ok = nullptr, int base = 10);

  // True when part occurs in text (an empty part always does).
  static bool stringContains(const std::string& text, const std::string& part);

  // Compares two texts; bCaseSensitive false ignores ASCII letter case (so hexadecimal digests
  // in upper and lower case compare equal).
  static bool stringEqual(const std::string& a, const std::string& b, bool bCaseSensitive);

  // The text with every occurrence of part removed (an empty part removes nothing).
  static std::string stringRemove(const std::string& text, const std::string& part);

  // Replaces every occurrence of from by to in text, left to right without rescanning what was
  // inserted; returns the number of replacements. An empty from replaces nothing and gives 0.
  static int stringReplace(std::string& text, const std::string& from, const std::string& to);

  // Splits text at every occurrence of separator. bKeepEmpty false drops empty pieces, so
  // "a||b" split on "|" gives {"a", "b"} and "" gives no piece at all; with true it gives
  // {"a", "", "b"}. An empty separator gives the whole text as one piece (none when empty).
  static std::vector<std::string> stringSplit(const std::string& text, const std::string& separator,
                                              bool bKeepEmpty);

  // True when text begins with prefix; bIgnoreCase true ignores ASCII letter case.
  static bool stringStartWith(const std::string& text, const std::string& prefix, bool bIgnoreCase);

  // The text without leading and trailing white space (blank, \t, \r, \n, \v, \f).
  static std::string stringTrimmed(const std::string& text);

  // The text as log records show it (the logger escapes every record so): the control
  // characters (below 0x20 and 0x7f), the C1 controls U+0080 to U+009F in UTF-8 and every byte
  // that is not part of well-formed UTF-8 become \n, \r, \t or \xHH (lower-case hex, per
  // byte); other UTF-8 characters stay. For outside text that goes to a terminal (a process
  // name, a server's text), so that it cannot act on the terminal. Nothing is cut.
  static std::string EscapeControl(const std::string& text);
  // The text as well-formed UTF-8, for a format that requires it (JSON): every byte that is not
  // part of a well-formed UTF-8 sequence becomes \xHH; everything else stays as it is.
  static std::string EscapeInvalidUtf8(const std::string& text);

  // printf into out (replacing its content); returns out.
  static std::string& strprintf(std::string& out, const char* format, ...)
      __attribute__((format(printf, 2, 3)));
};

}  // namespace vek
