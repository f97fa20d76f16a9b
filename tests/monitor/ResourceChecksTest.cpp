// The checks of a monitor cycle, driven cycle by cycle on fake process facts and a fake clock: the
// CPU trigger sequence and the busiest thread, pid checks, usage levels, memory, descriptors and
// IO events; and two monitors whose CPU checks read the real facts of a process from two threads.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoadAvg.h"
#include "MonitorTestSupport.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using monitortest::CycleTest;
using monitortest::Event;
using monitortest::FakeClock;
using monitortest::FakeLimitUtil;
using monitortest::FakeProcessUtil;
using monitortest::RecordingSink;
using monitortest::ScopedClock;
using monitortest::ScopedFacts;
using monitortest::SteppedMonitor;
using nivextest::ChildProcess;

const char* const kSource = "ResourceMonitor/ResourceMonitor";

// Trigger count 5 with the CPU above the limit in cycles 10 to 15.
TEST_F(CycleTest, CpuTriggerSequence) {
  m_util.vecThreads = {101, 102, 103};
  m_util.mapThreadCpuTime = {{101, 1000}, {102, 500}, {103, 0}};
  struct Step {
    unsigned long cycle;
    long cpu;
    std::vector<std::string> events;
    bool snapshot;
  };
  const Step steps[] = {
      {9, 5, {}, false},
      {10, 50, {"OnCpuHigh"}, false},
      {11, 50, {"OnCpuHigh"}, false},
      {12, 50, {"OnCpuHigh"}, false},
      {13, 50, {"OnCpuHigh"}, true},
      {14, 50, {"OnCpuHighTriggered"}, false},
      {15, 50, {"OnCpuHigh"}, false},  // a new count
      {16, 10, {}, false},             // exactly at the limit is not high
  };
  nivextest::LogCapture capture;
  for (const Step& s : steps) {
    m_sink.Clear();
    m_util.nCpu = s.cpu;
    if (s.cycle == 14) {
      // Between the snapshot and the trigger, thread 102 used most.
      m_util.mapThreadCpuTime = {{101, 1100}, {102, 900}, {103, 0}};
    }
    Cycle(s.cycle);
    EXPECT_EQ(s.events, m_sink.Names()) << "cycle " << s.cycle;
    EXPECT_EQ(s.snapshot, m_util.Called("threads")) << "cycle " << s.cycle;
    EXPECT_EQ(static_cast<unsigned int>(s.cpu), m_monitor.GetLastCheckCpu());
    if (s.cycle == 14) {
      ASSERT_EQ(1u, m_sink.Events().size());
      EXPECT_EQ(50, m_sink.Events()[0].nValue1);
      EXPECT_EQ(102, m_sink.Events()[0].nValue2);
    }
  }
  EXPECT_TRUE(
      capture.Has(vek::VEK_LOG_WARN, "high cpu tid is 102, const cpu time is 400 ms in 2s"));
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_WARN, "high cpu, cpu is 50"));
  ResourceMonitorInfo info;
  m_monitor.FetchResourceMonitorInfo(info);
  EXPECT_EQ(6u, info.nHighCpuCount);
  EXPECT_EQ(50u, info.nMaxCpu);
}

TEST_F(CycleTest, FailedReadingResetsTheCount) {
  m_monitor.SetTriggerCountForHighCpu(3);
  const long readings[] = {50, 50, -1, 50, 50, 50};
  unsigned long c = 0;
  for (long cpu : readings) {
    m_util.nCpu = cpu;
    Cycle(c++);
  }
  EXPECT_EQ((std::vector<std::string>{"OnCpuHigh", "OnCpuHigh", "OnCpuHigh", "OnCpuHigh",
                                      "OnCpuHighTriggered"}),
            m_sink.Names());
  ResourceMonitorInfo info;
  m_monitor.FetchResourceMonitorInfo(info);
  EXPECT_EQ(50u, info.nAvgCpu) << "the failed reading added no sample";

  m_util.nPid = 0;
  m_util.ClearCalls();
  m_monitor.RunCycle(c);
  EXPECT_FALSE(m_util.Called("cpu")) << "no usage is asked without a pid";
}

TEST_F(CycleTest, BusiestThreadOfEqualsIsTheFirstAndAnEndedThreadIsNone) {
  m_monitor.SetTriggerCountForHighCpu(2);
  m_util.nCpu = 50;
  struct Case {
    const char* label;
    std::map<long, unsigned long> before;
    std::map<long, unsigned long> after;
    long expected;
  };
  const Case cases[] = {
      {"equal use", {{101, 10}, {102, 10}}, {{101, 30}, {102, 30}}, 101},
      {"no use", {{101, 10}, {102, 10}}, {{101, 10}, {102, 10}}, -1},
      // 101 ended (it reads 0 now); it did not use 2^64 - 500 ms.
      {"ended thread", {{101, 500}, {102, 10}}, {{102, 20}}, 102},
  };
  unsigned long c = 0;
  for (const Case& k : cases) {
    m_sink.Clear();
    m_util.vecThreads = {101, 102};
    m_util.mapThreadCpuTime = k.before;
    Cycle(c++);  // OnCpuHigh and the snapshot
    m_util.mapThreadCpuTime = k.after;
    Cycle(c++);  // the trigger
    ASSERT_EQ((std::vector<std::string>{"OnCpuHigh", "OnCpuHighTriggered"}), m_sink.Names())
        << k.label;
    EXPECT_EQ(k.expected, m_sink.Events()[1].nValue2) << k.label;
  }
}

TEST_F(CycleTest, TriggerCountOneRaisesOnlyTheTrigger) {
  m_monitor.SetTriggerCountForHighCpu(1);
  m_util.nCpu = 40;
  m_util.vecThreads = {101};
  for (unsigned long c = 0; c < 3; ++c) Cycle(c);
  ASSERT_EQ(3u, m_sink.Count("OnCpuHighTriggered"));
  EXPECT_EQ(0u, m_sink.Count("OnCpuHigh"));
  for (const Event& e : m_sink.Events()) EXPECT_EQ(-1, e.nValue2) << "no snapshot was taken";
  EXPECT_FALSE(m_util.Called("threads"));

  // An older snapshot, taken under trigger count 2, is still compared against.
  m_sink.Clear();
  m_monitor.SetTriggerCountForHighCpu(2);
  m_util.nCpu = 5;
  Cycle(3);
  m_util.nCpu = 40;
  m_util.mapThreadCpuTime = {{101, 100}};
  Cycle(4);  // snapshot
  m_monitor.SetTriggerCountForHighCpu(1);
  m_util.mapThreadCpuTime = {{101, 250}};
  Cycle(5);
  ASSERT_EQ((std::vector<std::string>{"OnCpuHigh", "OnCpuHighTriggered"}), m_sink.Names());
  EXPECT_EQ(101, m_sink.Events()[1].nValue2);
}

TEST_F(CycleTest, SolarisModeIsSetBeforeEveryReading) {
  m_util.nCpu = 1;
  Cycle(0);
  const std::vector<std::string> calls = m_util.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ((std::vector<std::string>{"solaris:0", "cpu"}),
            std::vector<std::string>(calls.begin(), calls.begin() + 2));
  m_monitor.SetCpuSolarisMode(true);
  EXPECT_TRUE(m_monitor.IsCpuSolarisMode());
  Cycle(1);
  EXPECT_TRUE(m_util.Called("solaris:1"));
}

TEST_F(CycleTest, CpuCheckOffLeavesNoSample) {
  m_monitor.SetMaxCpu(0);
  m_util.nCpu = 99;
  Cycle(0);
  EXPECT_FALSE(m_util.Called("cpu"));
  EXPECT_TRUE(m_sink.Events().empty());
  ResourceMonitorInfo info;
  m_monitor.FetchResourceMonitorInfo(info);
  EXPECT_EQ(0u, info.nMaxCpu);
}

TEST(PidCheck, CountedPerDayWithAndWithoutAUtil) {
  struct Case {
    const char* label;
    bool haveUtil;
    bool utilResult;
    uint32_t expectedCount;  // write-pid times after six high cycles
    int expectedCalls;
  };
  const Case cases[] = {
      // Cycle 0 checks once (after the reading), cycle 1 twice (before: the previous cycle was
      // high; after: the cycle is high); then the limit of 3 stops further checks. A util that
      // never writes is asked twice a cycle, except in cycle 0 and in cycle 5, which follows the
      // trigger of cycle 4 (the trigger starts the count over).
      {"util that writes", true, true, 3, 3},
      {"util that finds the pid in place", true, false, 0, 10},
      {"no util", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    ScopedClock scopedClock(&clock);
    FakeProcessUtil util;
    FakeLimitUtil limit;
    limit.bResult = c.utilResult;
    ScopedFacts facts(&util, c.haveUtil ? &limit : nullptr);
    RecordingSink sink;
    SteppedMonitor monitor;
    monitor.StartMonitor(&sink);
    monitor.SetMaxPidCheck(3);
    util.nCpu = 50;
    for (unsigned long cycle = 0; cycle < 6; ++cycle) {
      monitor.RunCycle(cycle);
      clock.AdvanceSeconds(1);
    }
    ResourceMonitorInfo info;
    monitor.FetchResourceMonitorInfo(info);
    EXPECT_EQ(c.expectedCount, info.nWritePidTimes) << c.label;
    EXPECT_EQ(c.expectedCalls, limit.nCalls) << c.label;

    // A new day (more than 86400 seconds on) starts the count again, as does a clock that went
    // backwards.
    clock.SetWallSeconds(clock.WallSeconds() + 86401);
    monitor.RunCycle(6);
    monitor.FetchResourceMonitorInfo(info);
    EXPECT_EQ(c.utilResult ? 2u : 0u, info.nWritePidTimes) << c.label << ", next day";
    clock.SetWallSeconds(1000);
    monitor.RunCycle(7);
    monitor.FetchResourceMonitorInfo(info);
    EXPECT_EQ(c.utilResult ? 2u : 0u, info.nWritePidTimes) << c.label << ", clock went back";
    monitor.StopMonitor();
  }
}

TEST_F(CycleTest, CpuUsageLevel) {
  struct Step {
    unsigned long cycle;
    long cpu;
    unsigned int level;
  };
  // Limit 10: the threshold of level 1 is 10 × 240 / 100 = 24 summed since the last decision.
  const Step steps[] = {
      {0, 9, 0},                           // cycle 0 decides from its one sample
      {1, 9, 0},  {2, 9, 0},   {3, 9, 1},  // 27 > 24
      {4, 8, 1},  {5, 8, 1},   {6, 8, 0},  // 24 is not above 24
      {7, 11, 2},                          // above the limit
      {8, 0, 2},                           // 2 holds until a multiple of 3
      {9, 0, 0},  {12, 25, 2},
  };
  for (const Step& s : steps) {
    m_util.nCpu = s.cpu;
    Cycle(s.cycle);
    EXPECT_EQ(s.level, m_monitor.GetCpuUsageLevel()) << "cycle " << s.cycle;
  }
}

TEST_F(CycleTest, MemoryLevelsAndBreach) {
  // Default limit 200 MB: L = 204800 KB; thresholds 122880, 163840 and 184320 KB.
  struct Step {
    int sizeKb;
    unsigned int level;
    bool breach;
  };
  const Step steps[] = {
      {122880, 0, false}, {122881, 1, false}, {163840, 1, false},
      {163841, 2, false}, {184320, 2, false}, {184321, 3, false},
      {204800, 3, false}, {204801, 3, true},  // over the limit: the top band
      {1000, 0, false},   {300000, 3, true},
  };
  for (const Step& s : steps) {
    m_sink.Clear();
    m_util.nMemKb = s.sizeKb;
    m_monitor.MonitorMemory();
    EXPECT_EQ(s.level, m_monitor.GetMemUsageLevel()) << s.sizeKb;
    EXPECT_EQ(static_cast<unsigned int>(s.sizeKb), m_monitor.GetLastCheckMem());
    ASSERT_EQ(s.breach ? 1u : 0u, m_sink.Count("OnMemoryHigh")) << s.sizeKb;
    if (s.breach) {
      EXPECT_EQ(204800, m_sink.Events()[0].nValue1);
    }
  }
  ResourceMonitorInfo info;
  m_monitor.FetchResourceMonitorInfo(info);
  EXPECT_EQ(300000u, info.nMaxMem);

  m_monitor.SetMaxMem(0);
  m_util.ClearCalls();
  m_monitor.MonitorMemory();
  EXPECT_FALSE(m_util.Called("mem")) << "a limit of 0 switches the check off";
}

// A jump from 20 MB to 130 MB against a limit of 100 MB: the breach is raised and the level is
// the top band, already for the handler that polls it.
TEST_F(CycleTest, MemoryOverTheLimitIsTheTopLevel) {
  m_monitor.SetMaxMem(100);
  unsigned int levelInHandler = 99;
  m_sink.fnAfterEvent = [&](const Event& e) {
    if (e.strName == "OnMemoryHigh") levelInHandler = m_monitor.GetMemUsageLevel();
  };
  m_util.nMemKb = 20 * 1024;
  Cycle(1);
  EXPECT_EQ(0u, m_monitor.GetMemUsageLevel());
  m_util.nMemKb = 130 * 1024;
  Cycle(3);
  m_sink.fnAfterEvent = nullptr;
  ASSERT_EQ(1u, m_sink.Count("OnMemoryHigh"));
  EXPECT_EQ(102400, m_sink.Events()[0].nValue1);
  EXPECT_EQ(133120u, m_monitor.GetLastCheckMem());
  EXPECT_EQ(3u, m_monitor.GetMemUsageLevel());
  EXPECT_EQ(3u, levelInHandler);
  m_util.nMemKb = 20 * 1024;
  Cycle(5);
  EXPECT_EQ(0u, m_monitor.GetMemUsageLevel()) << "back under the limit, back in the bands";
}

TEST_F(CycleTest, DescriptorCheck) {
  m_monitor.SetMaxFdCount(10);
  const int counts[] = {10, 11};
  for (int n : counts) {
    m_util.nFdCount = n;
    m_monitor.MonitorFdCount();
  }
  ASSERT_EQ((std::vector<std::string>{"OnFdCountHigh"}), m_sink.Names());
  EXPECT_EQ(11, m_sink.Events()[0].nValue1);
  m_monitor.SetMaxFdCount(0);
  m_util.ClearCalls();
  m_monitor.MonitorFdCount();
  EXPECT_FALSE(m_util.Called("fd"));
}

TEST_F(CycleTest, IoEventsCarryTheWatcherText) {
  m_util.mapProcessCpuTime = {{100, 40}, {200, 7}};
  m_monitor.SetWatcherProcess({{200, "beta"}, {100, "alpha"}});
  m_util.mapProcessCpuTime = {{100, 45}, {200, 7}};
  m_monitor.MonitorWatcherProcess();
  const std::string watcher = "WatcherProcess:(alpha:100,5)(beta:200,0)";

  struct Case {
    uint32_t read;
    uint32_t write;
    size_t events;
    bool readLine;
    bool writeLine;
  };
  const Case cases[] = {
      {150, 250, 2, true, true},
      {150, 50, 1, true, false},
      {50, 250, 1, false, true},
      {100, 200, 0, false, false},  // at the limits is not above them
  };
  m_monitor.SetMonitorIOEnable(true);
  m_monitor.SetMaxIO(100, 200);
  // No lock of the monitor is held while the sink runs: another thread gets the watcher text.
  bool otherThreadGotIn = true;
  std::vector<std::future<std::string>> others;  // outlive the handler, so a held lock cannot
                                                 // deadlock the test, only fail it
  m_sink.fnAfterEvent = [&](const Event&) {
    others.push_back(std::async(std::launch::async, [&] { return m_monitor.GetWatcherProcess(); }));
    otherThreadGotIn &=
        others.back().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  for (const Case& c : cases) {
    nivextest::LogCapture capture;
    m_sink.Clear();
    m_util.ioRate = ProcessIORate{c.read, c.write};
    m_monitor.MonitorIO(0);
    std::vector<Event> events = m_sink.Events();
    ASSERT_EQ(c.events, events.size()) << c.read << "/" << c.write;
    for (const Event& e : events) {
      EXPECT_EQ((std::vector<unsigned int>{100, 200, c.read, c.write}), e.vecIO);
      EXPECT_EQ(watcher, e.strText);
    }
    EXPECT_EQ(c.readLine,
              capture.Has(vek::VEK_LOG_WARN, "high rio, io is " + std::to_string(c.read)));
    EXPECT_EQ(c.writeLine,
              capture.Has(vek::VEK_LOG_WARN, "high wio, io is " + std::to_string(c.write)));
    for (const auto& r : capture.Records()) {
      if (r.strText.rfind("high ", 0) == 0) {
        EXPECT_EQ(kSource, r.strSource);
      }
    }
  }
  m_sink.fnAfterEvent = nullptr;
  EXPECT_TRUE(otherThreadGotIn);
  ResourceMonitorInfo info;
  m_monitor.FetchResourceMonitorInfo(info);
  EXPECT_EQ(2u, info.nHighReadIOCount);
  EXPECT_EQ(2u, info.nHighWriteIOCount);
  EXPECT_EQ(150u, info.nMaxIORead);
  EXPECT_TRUE(info.mapSysIO.empty()) << "the monitor does not feed the device statistics";
}

TEST_F(CycleTest, IoLimitsOfZeroAndTheSwitch) {
  m_util.ioRate = ProcessIORate{1, 0};
  m_monitor.SetMaxIO(0, 0);
  m_monitor.MonitorIO(0);
  EXPECT_FALSE(m_util.Called("io")) << "the IO check is off until switched on";
  m_monitor.SetMonitorIOEnable(true);
  m_monitor.MonitorIO(0);
  ASSERT_EQ(1u, m_sink.Count("OnIOHigh"));
  EXPECT_EQ("", m_sink.Events()[0].strText) << "no watched processes, no text";
}

// Runs one monitor's CPU check on a thread of its own, one step when asked, as the monitor's
// own thread would: two monitors thus read the process facts from two threads.
class CpuCheckThread {
 public:
  explicit CpuCheckThread(monitortest::SteppedMonitor& monitor)
      : m_monitor(monitor), m_thread([this] { Loop(); }) {}
  ~CpuCheckThread() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_bQuit = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  // One CPU check on the thread; its sample.
  unsigned int Step() {
    std::unique_lock<std::mutex> guard(m_lock);
    const int wanted = ++m_nWanted;
    m_wake.notify_all();
    m_wake.wait(guard, [&] { return m_nDone == wanted; });
    return m_monitor.GetLastCheckCpu();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (unsigned long cycle = 0;; ++cycle) {
      m_wake.wait(guard, [&] { return m_bQuit || m_nDone < m_nWanted; });
      if (m_bQuit) return;
      guard.unlock();
      m_monitor.MonitorCpu(cycle);
      guard.lock();
      ++m_nDone;
      m_wake.notify_all();
    }
  }

  monitortest::SteppedMonitor& m_monitor;
  std::mutex m_lock;
  std::condition_variable m_wake;
  int m_nWanted = 0;  // guarded by m_lock
  int m_nDone = 0;    // guarded by m_lock
  bool m_bQuit = false;
  std::thread m_thread;
};

// Two monitors of one process, each on its own thread, read the real CPU facts of a process
// (a spinning child stands in for the process, the rest of the facts are real): each sample
// covers the time since that monitor's own previous sample, not since the other monitor's.
TEST(TwoMonitors, EachSamplesTheCpuSinceItsOwnPreviousSample) {
  ChildProcess child(ChildProcess::Kind::kSpin);
  ASSERT_GT(child.Pid(), 0);
  nivextest::FakeProcessUtil facts(nivextest::FakeProcessUtil::EKind::kRealRest);
  facts.nPid = child.Pid();
  nivextest::ScopedFacts scoped(&facts, nullptr);
  monitortest::SteppedMonitor first;
  monitortest::SteppedMonitor second;
  first.SetMaxCpu(100000);
  second.SetMaxCpu(100000);
  CpuCheckThread firstThread(first);
  CpuCheckThread secondThread(second);
  firstThread.Step();
  secondThread.Step();

  // The child spins, then stands still: the first monitor samples the spin alone, the second
  // the spin and the stop together (about half of it). Sampled since the first monitor's
  // sample, the second would read the stop alone: 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const unsigned int spin = firstThread.Step();
  ASSERT_EQ(kill(child.Pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const unsigned int spinAndStop = secondThread.Step();
  ASSERT_EQ(kill(child.Pid(), SIGCONT), 0);

  ASSERT_GE(spin, 20u) << "the child got too little CPU to tell";
  EXPECT_GE(spinAndStop, spin / 4);
  EXPECT_LE(spinAndStop, spin);
}

}  // namespace
