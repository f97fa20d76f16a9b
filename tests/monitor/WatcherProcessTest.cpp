// The watched processes: the set, its sampling pass and its text, on a fake clock and fake CPU
// times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MonitorTestSupport.h"
#include "support/LogCapture.h"

namespace {

using monitortest::HeartbeatTest;

class WatcherTest : public HeartbeatTest {};

TEST_F(WatcherTest, EmptySetGivesEmptyText) {
  nivextest::LogCapture capture;
  m_monitor.SetWatcherProcess({});
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_WARN, "SetWatcherProcess finish with size[0],[0]"));
  EXPECT_EQ("", m_monitor.GetWatcherProcess());
}

TEST_F(WatcherTest, FirstReadingsAreTakenAtOnceInPidOrder) {
  nivextest::LogCapture capture;
  m_util.mapProcessCpuTime = {{100, 40}, {200, 9}, {300, 1}};
  m_monitor.SetWatcherProcess({{300, "(a:b,c)"}, {100, "zeta"}, {200, "alpha"}});
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_WARN, "SetWatcherProcess finish with size[3],[3]"));
  EXPECT_EQ("WatcherProcess:(zeta:100,0)(alpha:200,0)((a:b,c):300,0)",
            m_monitor.GetWatcherProcess());
}

TEST_F(WatcherTest, DeltasAndAFallingCounter) {
  m_util.mapProcessCpuTime = {{100, 40}};
  m_monitor.SetWatcherProcess({{100, "alpha"}});
  struct Step {
    unsigned int reading;
    const char* text;
    bool logLine;
  };
  const Step steps[] = {
      {55, "WatcherProcess:(alpha:100,15)", false},
      {12, "WatcherProcess:(alpha:100,0)", true},
      {20, "WatcherProcess:(alpha:100,8)", false},
      {4294967295u, "WatcherProcess:", false},      // no reading: left out of the text
      {30, "WatcherProcess:(alpha:100,0)", false},  // a first reading again, no delta
      {31, "WatcherProcess:(alpha:100,1)", false},
  };
  for (const Step& s : steps) {
    nivextest::LogCapture capture;
    m_util.mapProcessCpuTime[100] = s.reading;
    m_monitor.MonitorWatcherProcess();
    EXPECT_EQ(s.text, m_monitor.GetWatcherProcess()) << s.reading;
    EXPECT_EQ(s.logLine,
              capture.Has(vek::VEK_LOG_WARN, "watch process pid[100] now cpu[12], last cpu[55]"))
        << s.reading;
  }
}

TEST_F(WatcherTest, ReplacingTheSetStartsOver) {
  m_util.mapProcessCpuTime = {{100, 40}};
  m_monitor.SetWatcherProcess({{100, "alpha"}});
  m_util.mapProcessCpuTime[100] = 70;
  m_monitor.MonitorWatcherProcess();
  ASSERT_EQ("WatcherProcess:(alpha:100,30)", m_monitor.GetWatcherProcess());
  m_util.mapProcessCpuTime[100] = 90;
  m_monitor.SetWatcherProcess({{100, "again"}, {500, "gone"}});
  EXPECT_EQ("WatcherProcess:(again:100,0)", m_monitor.GetWatcherProcess())
      << "a pid without a reading (500) is left out";
}

}  // namespace
