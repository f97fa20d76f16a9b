// Thread hang detection: registration, beats and the hang check, on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "MonitorTestSupport.h"
#include "support/LogCapture.h"

namespace {

using monitortest::Event;
using monitortest::HeartbeatTest;

const char* const kSource = "ResourceMonitor/ResourceMonitor";

TEST_F(HeartbeatTest, ReportTextAndLogLines) {
  nivextest::LogCapture capture;
  m_clock.SetTickSecond(480);
  m_monitor.SetThreadHeartbeat(31, "worker", 10);
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_INFO, "begin to monitor thread :worker, 1f"));
  EXPECT_EQ((std::vector<long>{31}), CheckAt(500));
  ASSERT_EQ(1u, m_sink.Events().size());
  EXPECT_EQ("thread hang: worker, current time : 500, last heartbeat time : 480",
            m_sink.Events()[0].strText);
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_WARN, "thread hang:worker"));
  for (const auto& r : capture.Records()) EXPECT_EQ(kSource, r.strSource);
}

TEST_F(HeartbeatTest, ReportedByTheFirstCheckMoreThanTheTimeoutLater) {
  m_clock.SetTickSecond(1000);
  m_monitor.SetThreadHeartbeat(5, "a", 30);
  struct Step {
    uint64_t second;
    bool beat;
    size_t reports;
  };
  const Step steps[] = {
      {1030, false, 0},                    // 30 is not more than 30
      {1031, false, 1}, {1040, false, 0},  // the report counted as a beat at 1031
      {1062, false, 1}, {1070, true, 0},   // a beat at 1070
      {1100, false, 0}, {1101, false, 1},
  };
  for (const Step& s : steps) {
    if (s.beat) {
      m_clock.SetTickSecond(s.second);
      m_monitor.SetThreadHeartbeat(5, "a", 30);
    }
    EXPECT_EQ(s.reports, CheckAt(s.second).size()) << "check at " << s.second;
  }
}

TEST_F(HeartbeatTest, OneThreadPerCheckInIdOrder) {
  m_clock.SetTickSecond(0);
  m_monitor.SetThreadHeartbeat(9, "nine", 50);
  m_monitor.SetThreadHeartbeat(7, "seven", 50);
  EXPECT_EQ((std::vector<long>{7}), CheckAt(100));
  EXPECT_EQ((std::vector<long>{9}), CheckAt(101)) << "7 is not hung again yet";
  EXPECT_EQ((std::vector<long>{}), CheckAt(102));
}

TEST_F(HeartbeatTest, ShortTimeoutHidesHigherIds) {
  m_clock.SetTickSecond(0);
  m_monitor.SetThreadHeartbeat(7, "seven", 0);
  m_monitor.SetThreadHeartbeat(9, "nine", 5);
  for (uint64_t second = 10; second < 60; second += 10) {
    EXPECT_EQ((std::vector<long>{7}), CheckAt(second)) << second;
  }
  // A second check in the same tick second: 7 (timeout 0) needs an earlier second to be hung,
  // so this check walks on to 9.
  EXPECT_EQ((std::vector<long>{9}), CheckAt(50));
}

TEST_F(HeartbeatTest, NegativeTimeoutNeverExpires) {
  m_clock.SetTickSecond(0);
  m_monitor.SetThreadHeartbeat(3, "never", -1);
  EXPECT_TRUE(CheckAt(1000000).empty());
}

TEST_F(HeartbeatTest, RegistrationKeepsNameAndRemoveForgets) {
  nivextest::LogCapture capture;
  m_clock.SetTickSecond(0);
  m_monitor.SetThreadHeartbeat(12, "old", 10);
  m_monitor.SetThreadHeartbeat(12, "new", 1000);  // only a beat
  EXPECT_EQ(1u, capture.Count("begin to monitor thread :old, c"));
  EXPECT_EQ(0u, capture.Count("begin to monitor thread :new, c"));
  ASSERT_EQ(1u, CheckAt(20).size()) << "the first timeout stays";
  EXPECT_EQ(0u, m_sink.Events()[0].strText.find("thread hang: old,"));

  capture.Clear();
  m_monitor.RemoveThreadHeartbeat(99);  // not registered: nothing
  EXPECT_TRUE(capture.Records().empty());
  m_monitor.RemoveThreadHeartbeat(12);
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_INFO, "remove thread from monitor :old, 12"));
  EXPECT_TRUE(CheckAt(100).empty());
  m_monitor.SetThreadHeartbeat(12, "new", 10);
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_INFO, "begin to monitor thread :new, c"));
}

TEST_F(HeartbeatTest, HandlerRunsWithoutTheHeartbeatLock) {
  m_clock.SetTickSecond(0);
  m_monitor.SetThreadHeartbeat(1, "one", 0);
  std::vector<std::future<void>> others;
  bool otherThreadGotIn = false;
  m_sink.fnAfterEvent = [&](const Event& e) {
    m_monitor.RemoveThreadHeartbeat(e.nValue1);  // the handler itself may call back
    others.push_back(
        std::async(std::launch::async, [&] { m_monitor.SetThreadHeartbeat(2, "two", 100); }));
    otherThreadGotIn = others.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  EXPECT_EQ((std::vector<long>{1}), CheckAt(5));
  m_sink.fnAfterEvent = nullptr;
  EXPECT_TRUE(otherThreadGotIn);
  EXPECT_TRUE(CheckAt(50).empty()) << "1 was removed by the handler, 2 is not due";
}

}  // namespace
