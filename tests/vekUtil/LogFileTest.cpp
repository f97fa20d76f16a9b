// The log file: rotation by size, writers across rotations, a file that cannot be opened and
// one whose writes fail.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "LogTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using logtest::LogMessageTest;
using logtest::SplitLines;
using vek::CLogMessage;

// Writers append to the log file at the same time; a rotation waits for the writes in flight.
// Every record lands whole in exactly one of the files.
TEST_F(LogMessageTest, ConcurrentWritersAcrossRotationsLoseNothing) {
  nivextest::TempDir dir;
  const std::string path = dir.File("agent.log");
  constexpr unsigned kFiles = 1000;
  ASSERT_TRUE(Logger()->SetLogFile(path, vek::VEK_LOG_INFO, 4096, kFiles));
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        CLogMessage::GetInstance()->log(vek::VEK_LOG_INFO, "Rotor", t, "w%d r%d %s", t, i,
                                        std::string(100, 'q').c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  Logger()->SetLogFile("", 0);

  std::map<int, int> perThread;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++files;
    for (const auto& line : SplitLines(nivextest::TempDir::Read(entry.path().string()))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(Rotor:(\d) w(\d) r\d+ q{100}$)")))
          << line;
      EXPECT_EQ(m[1].str(), m[2].str());
      ++perThread[std::stoi(m[2].str())];
    }
  }
  EXPECT_GT(files, 10u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kRecords) << "thread " << t;
}

TEST_F(LogMessageTest, LogFileRotatesBySize) {
  nivextest::TempDir dir;
  const std::string path = dir.File("agent.log");
  ASSERT_TRUE(Logger()->SetLogFile(path, vek::VEK_LOG_INFO, 2000, 2));
  for (int i = 0; i < 100; ++i) {
    Logger()->log(vek::VEK_LOG_INFO, "Rotate", 1, "record %03d %s", i,
                  std::string(50, 'r').c_str());
  }
  Logger()->log(vek::VEK_LOG_DEBUG, "Rotate", 1, "above the file level");
  Logger()->SetLogFile("", 0);

  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_TRUE(std::filesystem::exists(path + ".2"));
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  // Oldest first: the kept files hold an unbroken run of the latest records.
  int previousLast = -1;
  for (const std::string& name : {path + ".2", path + ".1", path}) {
    EXPECT_LE(std::filesystem::file_size(name), 2000u) << name;
    const auto lines = SplitLines(nivextest::TempDir::Read(name));
    ASSERT_FALSE(lines.empty()) << name;
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(Rotate:1 record (\d{3}) r{50}$)")))
          << line;
      const int n = std::stoi(m[1].str());
      if (previousLast >= 0) {
        EXPECT_EQ(n, previousLast + 1) << name;
      }
      previousLast = n;
    }
  }
  EXPECT_EQ(previousLast, 99);  // the newest record is in the current file
}

TEST_F(LogMessageTest, SetLogFileFailureChangesNothing) {
  nivextest::TempDir dir;
  const std::string path = dir.File("agent.log");
  ASSERT_TRUE(Logger()->SetLogFile(path, vek::VEK_LOG_INFO));
  Logger()->SetStderrLevel(0);
  EXPECT_FALSE(Logger()->SetLogFile(dir.File("missing/dir/agent.log"), vek::VEK_LOG_TRACE));
  Logger()->log(vek::VEK_LOG_INFO, "Unit", 1, "still here");
  Logger()->log(vek::VEK_LOG_DEBUG, "Unit", 1, "level unchanged");
  Logger()->SetLogFile("", 0);
  const std::string content = nivextest::TempDir::Read(path);
  EXPECT_NE(content.find("Unit:1 still here"), std::string::npos) << content;
  EXPECT_EQ(content.find("level unchanged"), std::string::npos) << content;
}

TEST_F(LogMessageTest, FailingLogFileIsReportedOnceAndClosed) {
  Logger()->SetStderrLevel(0);
  nivextest::LogCapture capture;
  // A character device that takes no byte: every write fails with ENOSPC.
  ASSERT_TRUE(Logger()->SetLogFile("/dev/full", vek::VEK_LOG_INFO));
  for (int i = 0; i < 5; ++i) Logger()->log(vek::VEK_LOG_INFO, "Unit", i, "line %d", i);
  const std::string notice =
      "log file /dev/full failed (No space left on device): closed, no more log lines go there";
  EXPECT_EQ(capture.Count(notice), 1u);
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_ERROR, notice));
  EXPECT_EQ(capture.Records().size(), 6u);  // the other destinations still get every line
  // The file is closed: the level of a record no other destination takes is not enabled.
  Logger()->RemoveSink(&capture);
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_INFO));
}

}  // namespace
