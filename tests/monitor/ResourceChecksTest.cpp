// CResourceMonitor driven cycle by cycle on fake process facts and a fake clock: the schedule of
// the checks, the CPU trigger sequence, pid checks, usage levels, IO events, the load file and the
// configuration.
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoadAvg.h"
#include "MonitorTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using monitortest::Event;
using monitortest::FakeClock;
using monitortest::FakeLimitUtil;
using monitortest::FakeProcessUtil;
using monitortest::RecordingSink;
using monitortest::ScopedClock;
using monitortest::ScopedFacts;
using monitortest::SteppedMonitor;

const char* const kSource = "ResourceMonitor/ResourceMonitor";

class CycleTest : public ::testing::Test {
 protected:
  CycleTest() : m_clock(), m_scopedClock(&m_clock), m_facts(&m_util, nullptr) {
    m_clock.SetTickSecond(1000);
    EXPECT_TRUE(m_monitor.StartMonitor(&m_sink));
  }
  ~CycleTest() override {
    m_monitor.StopMonitor();
    nivex::SetLoadAvgPath("");
  }

  // Runs one cycle as the loop would, then lets the one-second sleep pass on the fake clock.
  void Cycle(unsigned long c) {
    m_util.ClearCalls();
    m_monitor.RunCycle(c);
    m_clock.AdvanceSeconds(1);
  }

  FakeClock m_clock;
  ScopedClock m_scopedClock;
  FakeProcessUtil m_util;
  ScopedFacts m_facts;
  RecordingSink m_sink;
  SteppedMonitor m_monitor;
};

TEST_F(CycleTest, FreshMonitorHasTheDefaults) {
  CResourceMonitor fresh;
  EXPECT_EQ(10, fresh.GetMaxCpu());
  EXPECT_EQ(200, fresh.GetMaxMem());
  EXPECT_EQ(20480u, fresh.GetMaxIORead());
  EXPECT_EQ(20480u, fresh.GetMaxIOWrite());
  EXPECT_EQ(100u, fresh.GetMaxPidCheck());
  EXPECT_FALSE(fresh.IsCpuSolarisMode());
  EXPECT_EQ(0u, fresh.GetCpuUsageLevel());
  EXPECT_EQ(0u, fresh.GetMemUsageLevel());
  EXPECT_EQ(0u, fresh.GetLastCheckCpu());
  EXPECT_EQ(0u, fresh.GetLastCheckMem());
  EXPECT_TRUE(fresh.StopMonitor()) << "a monitor that never started stops at once";
}

TEST_F(CycleTest, ScheduleOfTheChecks) {
  nivextest::TempDir dir;
  nivex::SetLoadAvgPath(dir.Write("loadavg", "0.10 0.20 5.00 1/100 7\n"));
  m_monitor.SetMaxCpuLoad(1);
  m_monitor.SetMonitorIOEnable(true);
  m_monitor.SetWatcherProcess({{77, "w"}});
  m_monitor.SetThreadHeartbeat(31, "worker", 30);  // registered at tick second 1000
  for (unsigned long c = 0; c <= 95; ++c) {
    m_sink.Clear();
    Cycle(c);
    EXPECT_EQ(c % 2 == 1, m_util.Called("mem")) << "memory check in cycle " << c;
    EXPECT_EQ(c % 30 == 0, m_util.Called("fd")) << "descriptor check in cycle " << c;
    EXPECT_EQ(c % 30 == 0 ? 1u : 0u, m_sink.Count("OnCpuLoadHigh")) << "load check in cycle " << c;
    EXPECT_TRUE(m_util.Called("cpu")) << c;
    EXPECT_TRUE(m_util.Called("io")) << c;
    // With the default period of 90, the first hang check runs after cycle 89.
    EXPECT_EQ(c == 89 ? 1u : 0u, m_sink.Count("OnThreadHang")) << "hang check in cycle " << c;
  }
  EXPECT_EQ(96u, m_monitor.vecOtherCycles.size());
  EXPECT_EQ(95u, m_monitor.vecOtherCycles.back());
}

TEST_F(CycleTest, LoadAndDescriptorChecksRunInOrderBeforeTheHook) {
  nivextest::TempDir dir;
  nivex::SetLoadAvgPath(dir.Write("loadavg", "0.10 0.20 5.00 1/100 7\n"));
  m_monitor.SetMaxCpuLoad(1);
  m_monitor.SetMaxFdCount(3);
  m_util.nFdCount = 9;
  Cycle(0);
  ASSERT_EQ((std::vector<std::string>{"OnCpuLoadHigh", "OnFdCountHigh"}), m_sink.Names());
  EXPECT_EQ(500, m_sink.Events()[0].nValue1);
  EXPECT_EQ(9, m_sink.Events()[1].nValue1);
}

TEST_F(CycleTest, HangCheckPeriodAndItsRefusal) {
  nivextest::LogCapture capture;
  EXPECT_FALSE(m_monitor.SetThreadHangCheckTime(1));
  EXPECT_TRUE(
      capture.Has(vek::VEK_LOG_WARN, "set thread hang check fail , check time 1 is less then 2"));
  EXPECT_FALSE(m_monitor.SetThreadHangCheckTime(-5));
  // The period stayed 90: nothing is checked after cycle 0.
  m_monitor.SetThreadHeartbeat(31, "worker", 0);
  m_clock.AdvanceSeconds(5);
  Cycle(0);
  EXPECT_EQ(0u, m_sink.Count("OnThreadHang"));

  ASSERT_TRUE(m_monitor.SetThreadHangCheckTime(2));
  std::vector<unsigned long> hangCycles;
  for (unsigned long c = 0; c < 8; ++c) {
    m_sink.Clear();
    Cycle(c);
    if (m_sink.Count("OnThreadHang") != 0) hangCycles.push_back(c);
  }
  EXPECT_EQ((std::vector<unsigned long>{1, 3, 5, 7}), hangCycles);
}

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

// Busy samples (at least 80 % of the limit, not above it) in cycles 3 to 10 and a fetch in
// cycle 12. The fetch ends the period only: the one-minute warning lasts until the first sample
// more than 60 seconds after the last busy one, and the minute that runs across the fetch closes
// when it is due, with the samples from both sides of the fetch.
TEST_F(CycleTest, FetchKeepsTheCpuTrend) {
  // Cycle c samples at tick second 1000 + c; the last busy sample is at 1010.
  for (unsigned long c = 0; c <= 71; ++c) {
    m_util.nCpu = (c >= 3 && c <= 10) ? 9 : 1;
    Cycle(c);
    if (c == 12) {
      ResourceMonitorInfo info;
      m_monitor.FetchResourceMonitorInfo(info);
      EXPECT_EQ(8u, info.nBusySampleCount);
      EXPECT_EQ(9u, info.nMaxCpu);
    }
    EXPECT_EQ(c >= 3 && c <= 70, m_monitor.GetCpuHighAllRound()) << "after cycle " << c;
  }
  // Cycle 0 closed a minute of its own (the first sample of the statistics), cycle 61 the next
  // one: samples of cycles 1 to 61, 2 + 8 × 9 + 51 = 125 in all, a mean of 204.9 hundredths. A
  // minute restarted by the fetch would have closed in cycle 13 instead, with 1 × 100.
  ResourceMonitorInfo info;
  m_monitor.FetchResourceMonitorInfo(info);
  EXPECT_EQ(0u, info.nBusyMinuteCount);
  EXPECT_EQ(152u, m_monitor.GetStatistics().GetAvgCpuWindow()) << "(100 + 204.9) / 2";
  EXPECT_FALSE(m_monitor.GetAvgCpuMinuteBusy());
}

// The owner feeds the per-device figures through the monitor's statistics, from a thread of its
// own while the cycles run; the report carries them. The devices that the monitor's IO check
// reads itself ("sda" from the fake) are not fed.
TEST_F(CycleTest, OwnerFeedsDeviceFiguresIntoTheReport) {
  m_monitor.SetMonitorIOEnable(true);
  auto rate = [](uint32_t value) {
    SysIORate device;
    device.nRate = value;
    return device;
  };
  const std::map<std::string, SysIORate> feeds[] = {
      {{"vda", rate(30)}, {"nvme0n1", rate(5)}},
      {{"vda", rate(10)}, {"nvme0n1 ", rate(50)}},  // the name is trimmed
  };
  unsigned long c = 0;
  for (const auto& devices : feeds) {
    Cycle(c++);
    std::thread owner([&] { m_monitor.GetStatistics().AddSysIO(devices); });
    owner.join();
  }
  ASSERT_TRUE(m_util.Called("io"));
  ResourceMonitorInfo info;
  ASSERT_TRUE(m_monitor.FetchResourceMonitorInfo(info));
  struct Expected {
    const char* name;
    uint32_t max;
    uint32_t total;
  };
  const Expected expected[] = {{"nvme0n1", 50, 55}, {"vda", 30, 40}};
  ASSERT_EQ(2u, info.mapSysIO.size());
  for (const Expected& e : expected) {
    ASSERT_EQ(1u, info.mapSysIO.count(e.name)) << e.name;
    const SysIOStatistics& device = info.mapSysIO.at(e.name);
    EXPECT_EQ(e.max, device.nMax) << e.name;
    EXPECT_EQ(e.total, device.nTotal) << e.name;
    EXPECT_EQ(2u, device.nCount) << e.name;
  }
  ResourceMonitorInfo next;
  m_monitor.FetchResourceMonitorInfo(next);
  EXPECT_TRUE(next.mapSysIO.empty()) << "the next period starts without devices";
}

// The load per CPU is shared out over the CPUs the process can use, whichever thread asks: a
// thread pinned to one CPU reads the same figure as a thread that may run anywhere.
TEST_F(CycleTest, LoadPerCpuIsTheSameForAThreadPinnedToOneCpu) {
  const double capacity = vek::GetCpuCapacity();
  if (capacity < 2.0) {
    GTEST_SKIP() << "the process can use " << capacity
                 << " CPU: a thread pinned to one CPU cannot read differently here";
  }
  nivextest::TempDir dir;
  nivex::SetLoadAvgPath(dir.Write("loadavg", "6.00 6.00 6.00 1/100 7\n"));
  m_monitor.SetMaxCpuLoad(100);
  cpu_set_t processSet;
  CPU_ZERO(&processSet);
  ASSERT_EQ(0, sched_getaffinity(0, sizeof processSet, &processSet));
  int firstCpu = 0;
  while (!CPU_ISSET(firstCpu, &processSet)) ++firstCpu;

  struct Asked {
    ResourceMonitorInfo info;
    int nAffinity = 0;  // CPUs the asking thread may run on
  };
  auto askFrom = [&](bool pinned) {
    Asked asked;
    m_monitor.MonitorCpuLoad();  // one sample of 6.00 on this thread
    std::thread asker([&] {
      if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(firstCpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      }
      asked.nAffinity = vek::COSInfo::GetCpuCount();
      m_monitor.FetchResourceMonitorInfo(asked.info);
    });
    asker.join();
    return asked;
  };
  Asked pinned = askFrom(true);
  Asked free = askFrom(false);
  ASSERT_EQ(1, pinned.nAffinity) << "the asking thread is pinned";
  EXPECT_FLOAT_EQ(6.0f, pinned.info.fAvgCpuLoad);
  EXPECT_FLOAT_EQ(6.0f / static_cast<float>(capacity), pinned.info.fAvgCpuLoadPerCpu);
  EXPECT_FLOAT_EQ(free.info.fAvgCpuLoadPerCpu, pinned.info.fAvgCpuLoadPerCpu)
      << "a thread that may run on " << free.nAffinity << " CPUs reads the same";
  EXPECT_LT(pinned.info.fAvgCpuLoadPerCpu, 6.0f);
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

TEST_F(CycleTest, LoadAverageFile) {
  nivextest::TempDir dir;
  struct Case {
    const char* label;
    const char* content;  // null: no file
    int limit;
    bool sample;
    float load;
    bool event;
  };
  const Case cases[] = {
      {"five fields", "0.50 0.40 0.30 1/200 999\n", 1, true, 0.30f, false},
      {"above the limit", "2.50 2.00 1.50 3/100 12\n", 1, true, 1.50f, true},
      {"double blanks are skipped", "1.00  2.00 3.00 1/2 3\n", 5, true, 3.00f, false},
      {"three fields", "0.10 0.20 0.30\n", 1, false, 0.0f, false},
      {"empty file", "", 1, false, 0.0f, false},
      {"missing file", nullptr, 1, false, 0.0f, false},
      {"load check off", "9.0 9.0 9.0 1/1 1\n", 0, false, 0.0f, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "loadavg" + std::to_string(n++);
    std::string path = dir.File(name);
    if (c.content != nullptr) dir.Write(name, c.content);
    nivex::SetLoadAvgPath(path);
    m_monitor.SetMaxCpuLoad(c.limit);
    m_sink.Clear();
    ResourceMonitorInfo info;
    m_monitor.FetchResourceMonitorInfo(info);
    m_monitor.MonitorCpuLoad();
    m_monitor.FetchResourceMonitorInfo(info);
    if (c.sample) {
      EXPECT_FLOAT_EQ(c.load, info.fAvgCpuLoad) << c.label;
    } else {
      EXPECT_EQ(0.0f, info.fAvgCpuLoad) << c.label;
    }
    EXPECT_EQ(c.event ? 1u : 0u, m_sink.Count("OnCpuLoadHigh")) << c.label;
  }
}

TEST_F(CycleTest, ConfigurationRecordAndUnchangedValues) {
  ResourceConfig config;
  config.nMaxCpu = 33;
  config.nMaxMem = 64;
  config.nMaxFdCount = 1000;
  config.nTriggerCountForHighCpu = 2;
  config.nMaxCpuLoad = 4;
  config.nMaxIORead = 111;
  config.nMaxIOWrite = 222;
  config.nMaxPidCheck = 7;
  config.bCpuSolarisMode = true;
  m_monitor.SetMonitorIOEnable(true);
  m_monitor.SetMaxResourceConfig(config);
  EXPECT_EQ(33, m_monitor.GetMaxCpu());
  EXPECT_EQ(64, m_monitor.GetMaxMem());
  EXPECT_EQ(111u, m_monitor.GetMaxIORead());
  EXPECT_EQ(222u, m_monitor.GetMaxIOWrite());
  EXPECT_EQ(7u, m_monitor.GetMaxPidCheck());
  EXPECT_TRUE(m_monitor.IsCpuSolarisMode());

  // The trigger count 2 and the load limit 4 took effect too.
  nivextest::TempDir dir;
  nivex::SetLoadAvgPath(dir.Write("loadavg", "5 5 5 1/1 1\n"));
  m_util.nCpu = 50;
  Cycle(0);
  Cycle(1);
  // Cycle 0: the CPU check, then the load check; cycle 1: the second high cycle triggers.
  EXPECT_EQ((std::vector<std::string>{"OnCpuHigh", "OnCpuLoadHigh", "OnCpuHighTriggered"}),
            m_sink.Names());

  // The defaults leave the IO switch, the load limit and the hang-check period alone.
  m_monitor.SetDefaultResourceConfig();
  EXPECT_EQ(10, m_monitor.GetMaxCpu());
  EXPECT_EQ(200, m_monitor.GetMaxMem());
  EXPECT_FALSE(m_monitor.IsCpuSolarisMode());
  m_sink.Clear();
  m_util.nCpu = 0;
  m_util.ioRate = ProcessIORate{30000, 0};
  Cycle(30);
  EXPECT_EQ((std::vector<std::string>{"OnIOHigh", "OnCpuLoadHigh"}), m_sink.Names());
}

TEST_F(CycleTest, StartRefusesANullSink) {
  SteppedMonitor other;
  nivextest::LogCapture capture;
  EXPECT_FALSE(other.StartMonitor(nullptr));
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_WARN, "StartMonitor refused: the event sink is null"));
}

}  // namespace
