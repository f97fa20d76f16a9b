// The extra destinations of the logger: their thresholds, adding and removing them while other
// threads log, and a sink that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "LogTestSupport.h"
#include "support/LogCapture.h"

namespace {

using logtest::LogMessageTest;
using logtest::SplitLines;
using vek::CLogMessage;

// A sink with its own threshold sees only what is at or below it.
TEST_F(LogMessageTest, SinkThresholdsAndRemoval) {
  Logger()->SetStderrLevel(0);
  nivextest::LogCapture sink(vek::VEK_LOG_ERROR);  // added by its constructor
  Logger()->AddSink(&sink);
  Logger()->AddSink(&sink);  // twice more: still one sink
  EXPECT_TRUE(Logger()->IsEnabled(vek::VEK_LOG_ERROR));
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_WARN));
  for (int level = 1; level <= 6; ++level) {
    Logger()->log(static_cast<vek::VekLogLevel>(level), "Unit", level, "level %d", level);
  }
  Logger()->RemoveSink(&sink);
  Logger()->log(vek::VEK_LOG_FATAL, "Unit", 9, "after removal");
  EXPECT_EQ(sink.Levels(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_FATAL));
}

TEST_F(LogMessageTest, SinksChangeWhileOtherThreadsLog) {
  Logger()->SetStderrLevel(0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop] {
      while (!stop.load()) CLogMessage::GetInstance()->log(vek::VEK_LOG_INFO, "Busy", 1, "tick");
    });
  }
  size_t seen = 0;
  for (int round = 0; round < 200; ++round) {
    nivextest::LogCapture capture;  // added and removed while the writers run
    while (capture.Records().empty()) std::this_thread::yield();
    seen += capture.Records().size();
  }
  // After its removal a sink receives nothing more.
  nivextest::LogCapture late;
  Logger()->RemoveSink(&late);
  const size_t after = late.Records().size();
  stop.store(true);
  for (auto& th : writers) th.join();
  EXPECT_GE(seen, 200u);
  EXPECT_EQ(late.Records().size(), after);
}

// A sink that throws from Write.
class ThrowingSink : public vek::ILogSink {
 public:
  int GetLevel() const override { return vek::VEK_LOG_TRACE; }
  void Write(const vek::LogRecord&, const std::string&) override {
    ++m_nCalls;
    throw std::runtime_error("sink broke");
  }
  int m_nCalls = 0;
};

TEST_F(LogMessageTest, ThrowingSinkIsRemovedAfterOneReport) {
  Logger()->SetStderrLevel(0);
  nivextest::LogCapture capture;
  ThrowingSink broken;
  Logger()->AddSink(&broken);
  for (int i = 0; i < 3; ++i) Logger()->log(vek::VEK_LOG_WARN, "Unit", i, "line %d", i);
  Logger()->RemoveSink(&broken);  // harmless: it is gone already
  EXPECT_EQ(broken.m_nCalls, 1);
  EXPECT_EQ(capture.Count("a log sink failed (it threw): removed, no more log lines go there"), 1u);
  EXPECT_EQ(capture.Records().size(), 4u);
}

}  // namespace
