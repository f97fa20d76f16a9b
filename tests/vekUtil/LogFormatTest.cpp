// The format of a log record: the line's time stamp, level, thread, source and line, its text,
// and the cut of an over-long text.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <ctime>
#include <regex>
#include <string>
#include "LogTestSupport.h"
#include "support/LogCapture.h"

namespace {

using logtest::LogMessageTest;
using logtest::SplitLines;
using vek::CLogMessage;

TEST_F(LogMessageTest, CaptureSeesTheExactRecordAndLine) {
  nivextest::LogCapture capture;
  Logger()->log(vek::VEK_LOG_WARN, "HttpWork", 42, "request to %s failed: %d", "srv", 7);
  Logger()->WriteLogMessage("fixed text", vek::VEK_LOG_INFO);

  const auto records = capture.Records();
  const auto lines = capture.Lines();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].eLevel, vek::VEK_LOG_WARN);
  EXPECT_EQ(records[0].strSource, "HttpWork");
  EXPECT_EQ(records[0].nLine, 42);
  EXPECT_EQ(records[0].strText, "request to srv failed: 7");
  EXPECT_EQ(records[0].nThreadId, static_cast<uint64_t>(::syscall(SYS_gettid)));
  const int64_t nowMs = static_cast<int64_t>(time(nullptr)) * 1000;
  EXPECT_NEAR(static_cast<double>(records[0].nTimeMs), static_cast<double>(nowMs), 5000.0);
  const std::string tid = std::to_string(records[0].nThreadId);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[3\] \[tid )" + tid +
                           R"(\] HttpWork:42 request to srv failed: 7)")))
      << lines[0];

  EXPECT_EQ(records[1].eLevel, vek::VEK_LOG_INFO);
  EXPECT_EQ(records[1].strSource, "");
  EXPECT_EQ(records[1].nLine, 0);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[4\] \[tid )" + tid +
                           R"(\] fixed text)")))
      << lines[1];
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_INFO, "fixed text"));
}

TEST_F(LogMessageTest, OverLongRecordsAreCutWithAMarker) {
  nivextest::LogCapture capture;
  const size_t max = CLogMessage::kMaxRecordText;
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(max, 'a'), std::string(max, 'a')},  // fits exactly
      {std::string(max + 1, 'a'), std::string(max, 'a') + "...[cut]"},
      {std::string(1 << 20, 'b'), std::string(max, 'b') + "...[cut]"},  // a flood
      // An escape sequence is never split by the cut.
      {std::string(max - 1, 'c') + "\n", std::string(max - 1, 'c') + "...[cut]"},
      {std::string(max - 2, 'c') + "\n", std::string(max - 2, 'c') + "\\n"},
      // Nor is a UTF-8 character.
      {std::string(max - 2, 'd') + "\xe2\x82\xac", std::string(max - 2, 'd') + "...[cut]"},
      {std::string(max - 3, 'd') + "\xe2\x82\xac", std::string(max - 3, 'd') + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    capture.Clear();
    Logger()->WriteLogMessage(c.text, vek::VEK_LOG_INFO);
    Logger()->log(vek::VEK_LOG_INFO, "Unit", 1, "%s", c.text.c_str());
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].strText, c.expected) << "length " << c.text.size();
    EXPECT_EQ(records[1].strText, c.expected) << "length " << c.text.size();
  }
}

}  // namespace
