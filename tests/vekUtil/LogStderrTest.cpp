// Standard error as a destination of the logger: its level, and the journal's priority prefixes
// when standard error is the journal's stream.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>
#include "LogTestSupport.h"
#include "support/LogCapture.h"

namespace {

using logtest::LogMessageTest;
using logtest::SplitLines;
using vek::CLogMessage;

TEST_F(LogMessageTest, StderrGetsRecordsAtOrBelowItsLevel) {
  Logger()->SetStderrLevel(3);
  EXPECT_TRUE(Logger()->IsEnabled(vek::VEK_LOG_WARN));
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_INFO));
  std::string out = CaptureStderr([] {
    Logger()->log(vek::VEK_LOG_ERROR, "Unit", 1, "error line");
    Logger()->log(vek::VEK_LOG_WARN, "Unit", 2, "warning line");
    Logger()->log(vek::VEK_LOG_INFO, "Unit", 3, "info line");
  });
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("[2] [tid "), std::string::npos);
  EXPECT_NE(lines[0].find("Unit:1 error line"), std::string::npos);
  EXPECT_NE(lines[1].find("Unit:2 warning line"), std::string::npos);

  Logger()->SetStderrLevel(0);
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_FATAL));
  EXPECT_EQ(CaptureStderr([] { Logger()->log(vek::VEK_LOG_FATAL, "Unit", 4, "silent"); }), "");
}

// With standard error the journal's stream, each line there carries the priority of its level
// and leaves the time stamp and the level to the journal; JOURNAL_STREAM naming another file
// (inherited by a process whose standard error went elsewhere) changes nothing.
TEST_F(LogMessageTest, JournalStreamGetsPriorityPrefixes) {
  Logger()->SetStderrLevel(vek::VEK_LOG_TRACE);
  nivextest::LogCapture capture;
  auto logAllLevels = [] {
    for (int level = 1; level <= 6; ++level) {
      Logger()->log(static_cast<vek::VekLogLevel>(level), "Unit", level, "level %d", level);
    }
  };
  std::string journal = CaptureStderr([&] {
    struct stat st;
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    Logger()->ConfigureFromEnvironment();
    EXPECT_TRUE(Logger()->IsStderrJournal());
    logAllLevels();
  });
  std::string other = CaptureStderr([&] {
    setenv("JOURNAL_STREAM", "1:1", 1);
    Logger()->ConfigureFromEnvironment();
    EXPECT_FALSE(Logger()->IsStderrJournal());
    logAllLevels();
  });
  unsetenv("JOURNAL_STREAM");
  Logger()->ConfigureFromEnvironment();

  const auto lines = SplitLines(journal);
  ASSERT_EQ(lines.size(), 6u) << journal;
  const char* const priorities[] = {"<2>", "<3>", "<4>", "<6>", "<7>", "<7>"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(priorities[i], 0), 0u) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(<\d>\[tid \d+\] Unit:\d level \d)")))
        << lines[i];
  }
  for (const auto& line : SplitLines(other)) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \S+ \[\d\] \[tid .*)")))
        << line;
  }
  // The sinks see the line as it always is, with its time stamp and level.
  for (const auto& line : capture.Lines()) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \S+ \[\d\] \[tid .*)")))
        << line;
  }
}

}  // namespace
