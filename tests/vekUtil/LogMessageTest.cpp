// The process-wide logger: VEK_LOG, which evaluates nothing while no destination takes its
// level, and whole lines from many threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/LogMessage.h"

using vek::CLogMessage;

namespace {

constexpr char kLogSource[] = "LogMessageTest";  // the source of this file's VEK_LOG records

using logtest::LogMessageTest;
using logtest::SplitLines;

// VEK_LOG looks at the level before anything else: while no destination takes it, the format's
// arguments are not evaluated (a text built for the line costs nothing); as soon as one
// destination takes it, they are evaluated once and the record is the one log() writes, with the
// unit's source name and the line of the call.
TEST_F(LogMessageTest, VekLogEvaluatesItsArgumentsOnlyWhenADestinationTakesTheLevel) {
  struct Case {
    const char* name;
    int nStderrLevel;
    int nFileLevel;  // 0: no log file
    int nSinkLevel;  // 0: no sink
    bool bTaken;
  };
  const Case cases[] = {
      {"every destination off", 0, 0, 0, false},
      {"every threshold below the level", 3, 3, 3, false},
      {"standard error takes it", 4, 0, 0, true},
      {"the log file takes it", 0, 4, 0, true},
      {"a sink takes it", 0, 0, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nivextest::TempDir dir;
    const std::string path = dir.File("agent.log");
    Logger()->SetStderrLevel(c.nStderrLevel);
    if (c.nFileLevel > 0) {
      ASSERT_TRUE(Logger()->SetLogFile(path, c.nFileLevel));
    }
    std::unique_ptr<nivextest::LogCapture> sink;
    if (c.nSinkLevel > 0) sink.reset(new nivextest::LogCapture(c.nSinkLevel));

    int evaluated = 0;
    auto built = [&evaluated] {
      ++evaluated;
      return std::string("built");
    };
    int line = 0;
    const std::string err = CaptureStderr([&] {
      line = __LINE__ + 1;
      VEK_LOG(vek::VEK_LOG_INFO, "the text %s, %d", built().c_str(), 7);
    });
    Logger()->SetLogFile("", 0);

    EXPECT_EQ(evaluated, c.bTaken ? 1 : 0);
    const std::string expected = "LogMessageTest:" + std::to_string(line) + " the text built, 7";
    std::string written = err;
    if (c.nFileLevel > 0) written = nivextest::TempDir::Read(path);
    if (sink) {
      const auto records = sink->Records();
      ASSERT_EQ(records.size(), c.bTaken ? 1u : 0u);
      if (c.bTaken) {
        EXPECT_EQ(records[0].eLevel, vek::VEK_LOG_INFO);
        EXPECT_EQ(records[0].strSource, "LogMessageTest");
        EXPECT_EQ(records[0].nLine, line);
        EXPECT_EQ(records[0].strText, "the text built, 7");
        written = sink->Lines()[0];
      }
    }
    if (c.bTaken) {
      EXPECT_NE(written.find("[4] [tid "), std::string::npos) << written;
      EXPECT_NE(written.find(expected), std::string::npos) << written;
    } else {
      EXPECT_EQ(written, "");
    }
  }
}

TEST_F(LogMessageTest, ConcurrentWritersProduceWholeLines) {
  nivextest::TempDir dir;
  const std::string path = dir.File("agent.log");
  // A limit of 1 GiB rules out rotation here: 3200 lines of under 400 bytes come to less than 1.3
  // MB, so one file holds them.
  ASSERT_TRUE(Logger()->SetLogFile(path, vek::VEK_LOG_INFO, 1ull << 30, 1));
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kRecords; ++i) {
        CLogMessage::GetInstance()->log(vek::VEK_LOG_INFO, "Writer", t, "w%d r%d %s end", t, i,
                                        payload.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  Logger()->SetLogFile("", 0);

  // The thread number appears twice, as the line number and in the text, and the payload has a
  // fixed length, so that a line mixed from two records shows as a failed match or as two
  // differing numbers.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[4\] \[tid \d+\] Writer:(\d) w(\d) r(\d+) p{300} end)");
  std::map<int, int> perThread;
  const auto lines = SplitLines(nivextest::TempDir::Read(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1].str(), m[2].str());
    ++perThread[std::stoi(m[2].str())];
  }
  // The total alone could hide one thread's loss behind another's duplicate, so the count is
  // checked per thread. operator[] gives 0 for a thread with no line.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kRecords) << "thread " << t;
}

}  // namespace
