// Support of the monitor tests: a monitor driven cycle by cycle, on the fakes of tests/support
// (the fake clock, the fake process facts, the recording sink), and the fixtures that several
// test files of the folder share.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "LoadAvg.h"
#include "ResourceMonitor.h"
#include "support/FakeClock.h"
#include "support/FakeProcessFacts.h"
#include "support/RecordingSink.h"

namespace monitortest {

using nivextest::Event;
using nivextest::FakeClock;
using nivextest::FakeLimitUtil;
using nivextest::FakeProcessUtil;
using nivextest::RecordingSink;
using nivextest::ScopedClock;
using nivextest::ScopedFacts;

// A monitor whose thread body does nothing, so that StartMonitor() only stores the sink and the
// test runs the cycles itself on its own thread.
class SteppedMonitor : public CResourceMonitor {
 public:
  void run() override {}
  using CResourceMonitor::CheckCpu;
  using CResourceMonitor::GetHighCpuThread;
  using CResourceMonitor::GetThreadsCpu;
  using CResourceMonitor::MonitorCpu;
  using CResourceMonitor::MonitorCpuLoad;
  using CResourceMonitor::MonitorFdCount;
  using CResourceMonitor::MonitorIO;
  using CResourceMonitor::MonitorMemory;
  using CResourceMonitor::MonitorThreadHang;
  using CResourceMonitor::MonitorWatcherProcess;
  using CResourceMonitor::RunCycle;

  // MonitorOther sees every cycle number the loop reaches.
  void MonitorOther(unsigned long cycle) override { vecOtherCycles.push_back(cycle); }
  std::vector<unsigned long> vecOtherCycles;
};

// A stepped monitor on the fake clock and fake process facts, with its recording sink: what the
// fixtures below build on. The monitor is stopped when the test ends.
class SteppedMonitorTest : public ::testing::Test {
 protected:
  SteppedMonitorTest() : m_scopedClock(&m_clock), m_facts(&m_util, nullptr) {}
  ~SteppedMonitorTest() override { m_monitor.StopMonitor(); }

  FakeClock m_clock;
  ScopedClock m_scopedClock;
  FakeProcessUtil m_util;
  ScopedFacts m_facts;
  RecordingSink m_sink;
  SteppedMonitor m_monitor;
};

// The stepped monitor started, for the heartbeat and watcher tests.
class HeartbeatTest : public SteppedMonitorTest {
 protected:
  HeartbeatTest() { m_monitor.StartMonitor(&m_sink); }

  // Ids of the threads that a check at tick second `second` reports.
  std::vector<long> CheckAt(uint64_t second) {
    m_clock.SetTickSecond(second);
    m_sink.Clear();
    m_monitor.MonitorThreadHang();
    std::vector<long> ids;
    for (const Event& e : m_sink.Events()) ids.push_back(e.nValue1);
    return ids;
  }
};

// The stepped monitor started at tick second 1000, for the tests of the cycle, the checks, the
// load file and the statistics a cycle feeds.
class CycleTest : public SteppedMonitorTest {
 protected:
  CycleTest() {
    m_clock.SetTickSecond(1000);
    EXPECT_TRUE(m_monitor.StartMonitor(&m_sink));
  }
  ~CycleTest() override { nivex::SetLoadAvgPath(""); }

  // Runs one cycle as the loop would, then lets the one-second sleep pass on the fake clock.
  void Cycle(unsigned long c) {
    m_util.ClearCalls();
    m_monitor.RunCycle(c);
    m_clock.AdvanceSeconds(1);
  }
};

}  // namespace monitortest
