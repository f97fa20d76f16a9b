// Support of the monitor tests: a monitor driven cycle by cycle, on the fakes of tests/support
// (the fake clock, the fake process facts, the recording sink).
#pragma once

#include <vector>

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

}  // namespace monitortest
