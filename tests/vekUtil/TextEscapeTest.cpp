// The one rule for outside text on a line a person reads: in the log records (escaped as the
// logger writes them) and through CStringUtil's two escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "LogTestSupport.h"
#include "support/LogCapture.h"
#include "vek/StringUtil.h"

namespace {

using logtest::LogMessageTest;
using logtest::SplitLines;
using vek::CLogMessage;
using vek::CStringUtil;

TEST_F(LogMessageTest, ControlCharactersAreEscapedTable) {
  nivextest::LogCapture capture;
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\\nb"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"caf\xc3\xa9 \\ \"q\"", "caf\xc3\xa9 \\ \"q\""},  // UTF-8 and quotes stay
      // A server answer trying to start a line of its own.
      {"ok\n2026-01-01 00:00:00.000 [2] [tid 1] HttpWork:1 forged",
       "ok\\n2026-01-01 00:00:00.000 [2] [tid 1] HttpWork:1 forged"},
      // Well-formed UTF-8 from U+00A0 up stays: no-break space, euro sign, an emoji.
      {"\xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // The C1 controls, in UTF-8 (U+009B opens a control sequence, U+0085 is a line break)
      // and as the bare byte 0x9b (a hostile .md5 or header line), are escaped byte by byte.
      {"x\xc2\x9b"
       "2Jy",
       "x\\xc2\\x9b2Jy"},
      {"\xc2\x85\xc2\x80\xc2\x9f", "\\xc2\\x85\\xc2\\x80\\xc2\\x9f"},
      {"\x9b"
       "31mred",
       "\\x9b31mred"},
      // Bytes that are not UTF-8: stray and invalid bytes, overlong forms, a surrogate, beyond
      // U+10FFFF, a sequence cut short.
      {"a\xff\xfe\".bin", "a\\xff\\xfe\".bin"},
      {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"end\xe2\x82", "end\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    capture.Clear();
    Logger()->WriteLogMessage(c.first, vek::VEK_LOG_INFO);
    Logger()->log(vek::VEK_LOG_INFO, "Unit", 1, "%s", c.first.c_str());
    const auto records = capture.Records();
    const auto lines = capture.Lines();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].strText, c.second);
    // %s stops at a zero byte, as printf does.
    const std::string viaPrintf = c.first.substr(0, c.first.find('\0'));
    if (viaPrintf == c.first) {
      EXPECT_EQ(records[1].strText, c.second);
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find('\n'), std::string::npos);
      EXPECT_EQ(line.find('\r'), std::string::npos);
    }
  }
}

// The two escapes of outside text: EscapeControl for a terminal (the logger's rule, which the
// logger tests in full), EscapeInvalidUtf8 for a format that needs well-formed UTF-8.
TEST(StringUtilTest, EscapesTable) {
  const struct {
    std::string text;
    std::string control;
    std::string utf8;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"\x1b]0;PWN\x07\x1b[2J", "\\x1b]0;PWN\\x07\\x1b[2J", "\x1b]0;PWN\x07\x1b[2J"},
      {"a\nb\tc", "a\\nb\\tc", "a\nb\tc"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J",
       "\xc2\x9b"
       "2J"},
      {"a\xff\xfe\".bin", "a\\xff\\xfe\".bin", "a\\xff\\xfe\".bin"},
      {"\x9b", "\\x9b", "\\x9b"},
      {std::string("nul\0", 4), "nul\\x00", std::string("nul\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(CStringUtil::EscapeControl(c.text), c.control);
    EXPECT_EQ(CStringUtil::EscapeInvalidUtf8(c.text), c.utf8);
  }
}

}  // namespace
