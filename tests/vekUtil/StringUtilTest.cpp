/*
 * Pins down the string helpers of CStringUtil, mostly with tables of inputs and expected results
 * run through one loop. The cases concentrate on the edges: empty text, empty separators,
 * overlapping matches, number ranges and refused input. Where a helper reports through an ok flag,
 * both the returned value and the flag are checked, since a refused conversion returns 0 or an
 * empty string and 0 is also a valid number.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "vek/StringUtil.h"

using vek::CStringUtil;

namespace {

struct SplitCase {
  std::string text;
  std::string separator;
  bool bKeepEmpty;
  std::vector<std::string> expected;
};

// Matches are taken from left to right without overlap, so "a###b" split at "##" leaves the third
// '#' in the second piece. With empty pieces kept, "||" gives three of them, yet empty text gives
// no piece at all in either mode.
TEST(StringUtilTest, SplitTable) {
  const SplitCase cases[] = {
      // Plain pieces.
      {"a|b|c", "|", false, {"a", "b", "c"}},
      {"one", "|", false, {"one"}},
      // Empty pieces dropped or kept.
      {"a||b", "|", false, {"a", "b"}},
      {"a||b", "|", true, {"a", "", "b"}},
      {"|a|", "|", false, {"a"}},
      {"|a|", "|", true, {"", "a", ""}},
      {"||", "|", false, {}},
      {"||", "|", true, {"", "", ""}},
      // Empty text.
      {"", "|", false, {}},
      {"", "|", true, {}},
      // Multi-character separators.
      {"a##b##c", "##", false, {"a", "b", "c"}},
      {"a###b", "##", false, {"a", "#b"}},
      {"a, b,,c", ", ", false, {"a", "b,,c"}},
      // No match.
      {"abc", ";", false, {"abc"}},
      {"abc", "abcd", false, {"abc"}},
      // Empty separator: the whole text.
      {"abc", "", false, {"abc"}},
      {"", "", true, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CStringUtil::stringSplit(c.text, c.separator, c.bKeepEmpty), c.expected)
        << "text '" << c.text << "' separator '" << c.separator << "' keep " << c.bKeepEmpty;
  }
}

// The count is the number of replacements made: "aaaa" with "aa" to "a" has two matches and ends
// as "aa", although that result would match once more.
TEST(StringUtilTest, ReplaceAndRemoveTable) {
  struct Case {
    std::string text, from, to, expected;
    int count;
  };
  const Case cases[] = {
      {"a.b.c", ".", "::", "a::b::c", 2},
      {"aaaa", "aa", "a", "aa", 2},  // inserted text is not rescanned
      {"abc", "x", "y", "abc", 0},   // no match
      {"abc", "", "y", "abc", 0},    // empty from replaces nothing
      {"", "a", "b", "", 0},
      {"xabcx", "abc", "", "xx", 1},
      {"http://h/p", "http://", "https://", "https://h/p", 1},
  };
  for (const auto& c : cases) {
    // The replacement edits its argument in place, so each case works on a copy.
    std::string text = c.text;
    EXPECT_EQ(CStringUtil::stringReplace(text, c.from, c.to), c.count) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
  EXPECT_EQ(CStringUtil::stringRemove("a-b--c", "-"), "abc");
  // Only the full pair goes; the single dash between a and b stays.
  EXPECT_EQ(CStringUtil::stringRemove("a-b--c", "--"), "a-bc");
  EXPECT_EQ(CStringUtil::stringRemove("abc", ""), "abc");
}

TEST(StringUtilTest, CompareTable) {
  EXPECT_TRUE(CStringUtil::stringContains("server.example", "example"));
  EXPECT_TRUE(CStringUtil::stringContains("abc", ""));
  EXPECT_FALSE(CStringUtil::stringContains("abc", "abcd"));

  EXPECT_TRUE(CStringUtil::stringEqual("D41D8CD9", "d41d8cd9", false));
  EXPECT_FALSE(CStringUtil::stringEqual("D41D8CD9", "d41d8cd9", true));
  EXPECT_FALSE(CStringUtil::stringEqual("abc", "abcd", false));
  EXPECT_TRUE(CStringUtil::stringEqual("", "", true));

  // The last argument has the opposite sense to the one of stringEqual: true ignores case here,
  // while true compares case exactly there.
  EXPECT_TRUE(CStringUtil::stringStartWith("HTTPS://h", "https://", true));
  EXPECT_FALSE(CStringUtil::stringStartWith("HTTPS://h", "https://", false));
  EXPECT_FALSE(CStringUtil::stringStartWith("http", "https", true));
  EXPECT_TRUE(CStringUtil::stringStartWith("x", "", false));

  // All six ASCII whitespace characters are cut at both ends, and the blank between a and b stays.
  EXPECT_EQ(CStringUtil::stringTrimmed(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(CStringUtil::stringTrimmed("   "), "");
  EXPECT_EQ(CStringUtil::stringTrimmed(""), "");
}

// Base 0 takes the base from the prefix, so "0x1F" is 31 and "010" is octal 8. Blanks around the
// number are accepted, but anything else left over refuses the whole text.
TEST(StringUtilTest, StringToIntTable) {
  struct Case {
    std::string text;
    int base;
    bool ok;
    long long value;
  };
  // The last row is a three-character string with a NUL in the middle, so a parser that stops at
  // the NUL would wrongly accept it as 1. Its literal is split because "\02" in one piece would be
  // read as a single octal escape.
  const Case cases[] = {
      {"42", 10, true, 42},
      {"  -17 \n", 10, true, -17},
      {"+5", 10, true, 5},
      {"ff", 16, true, 255},
      {"0x1F", 0, true, 31},
      {"010", 0, true, 8},
      {"2147483647", 10, true, INT_MAX},
      {"-2147483648", 10, true, INT_MIN},
      // Refused.
      {"2147483648", 10, false, 0},
      {"12a", 10, false, 0},
      {"", 10, false, 0},
      {" ", 10, false, 0},
      {"1 2", 10, false, 0},
      {"- 1", 10, false, 0},
      {"7", 1, false, 0},
      {"7", 37, false, 0},
      {std::string("1\0"
                   "2",
                   3),
       10, false, 0},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so the check fails unless the call really
    // writes it.
    bool ok = !c.ok;
    EXPECT_EQ(CStringUtil::StringToInt(c.text, &ok, c.base), c.value) << "'" << c.text << "'";
    EXPECT_EQ(ok, c.ok) << "'" << c.text << "'";
  }
  bool ok = false;
  EXPECT_EQ(CStringUtil::StringToInt64("9223372036854775807", &ok), LLONG_MAX);
  EXPECT_TRUE(ok);
  // One above the largest value is refused with 0; it is neither clamped nor wrapped.
  EXPECT_EQ(CStringUtil::StringToInt64("9223372036854775808", &ok), 0);
  EXPECT_FALSE(ok);
}

TEST(StringUtilTest, IntToStringTable) {
  bool ok = false;
  EXPECT_EQ(CStringUtil::IntToString(0, &ok), "0");
  EXPECT_TRUE(ok);
  EXPECT_EQ(CStringUtil::IntToString(-1234), "-1234");
  EXPECT_EQ(CStringUtil::IntToString(255, nullptr, 16), "ff");
  EXPECT_EQ(CStringUtil::IntToString(5, nullptr, 2), "101");
  // The magnitude of LLONG_MIN does not fit in a long long, so a conversion that simply negates
  // the value would overflow.
  EXPECT_EQ(CStringUtil::IntToString(LLONG_MIN), "-9223372036854775808");
  EXPECT_EQ(CStringUtil::IntToString(35, nullptr, 36), "z");
  // ok is still true from the first call, so this also shows that a refusal clears it.
  EXPECT_EQ(CStringUtil::IntToString(5, &ok, 1), "");
  EXPECT_FALSE(ok);
}

TEST(StringUtilTest, StrprintfReplacesAndGrows) {
  std::string out = "old";
  EXPECT_EQ(CStringUtil::strprintf(out, "%s-%d", "id", 7), "id-7");
  // The result has 2002 characters, and comparing it whole would expose any cut at a fixed buffer
  // size.
  std::string big(2000, 'x');
  CStringUtil::strprintf(out, "[%s]", big.c_str());
  EXPECT_EQ(out, "[" + big + "]");
}

}  // namespace
