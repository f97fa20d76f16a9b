// The monitor thread: its cycle and its limits, driven cycle by cycle on fake process facts and a
// fake clock; and the thread itself on this very process, with the real process facts and the
// real clock, each test running a few cycles of one second.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "MonitorTestSupport.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/ProcessUtil.h"

namespace {

using monitortest::CycleTest;
using monitortest::Event;
using monitortest::RecordingSink;
using monitortest::SteppedMonitor;
using nivextest::ChildProcess;

long Gettid() { return static_cast<long>(syscall(SYS_gettid)); }

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class MonitorThreadTest : public ::testing::Test {
 protected:
  ~MonitorThreadTest() override { m_monitor.StopMonitor(); }

  Event First(const std::string& name) {
    for (const Event& e : m_sink.Events()) {
      if (e.strName == name) return e;
    }
    return Event();
  }

  void ExpectAllOnTheMonitorThread() {
    for (const Event& e : m_sink.Events()) EXPECT_EQ("Monitor", e.strThread) << e.strName;
  }

  RecordingSink m_sink;
  CResourceMonitor m_monitor;
};

TEST_F(MonitorThreadTest, SpinningThreadRaisesCpuHighThenTriggeredWithItsId) {
  std::atomic<long> spinnerTid{0};
  std::atomic<bool> stop{false};
  std::thread spinner([&] {
    spinnerTid.store(Gettid());
    while (!stop.load()) {
    }
  });
  m_monitor.SetMaxCpu(50);
  m_monitor.SetTriggerCountForHighCpu(2);
  ASSERT_TRUE(m_monitor.StartMonitor(&m_sink));
  bool triggered =
      WaitFor([&] { return m_sink.Count("OnCpuHighTriggered") != 0; }, std::chrono::seconds(10));
  ASSERT_TRUE(m_monitor.StopMonitor());
  stop.store(true);
  spinner.join();

  ASSERT_TRUE(triggered);
  std::vector<Event> events = m_sink.Events();
  size_t trigger = 0;
  while (events[trigger].strName != "OnCpuHighTriggered") ++trigger;
  ASSERT_GE(trigger, 1u);
  EXPECT_EQ("OnCpuHigh", events[trigger - 1].strName);
  EXPECT_GT(events[trigger].nValue1, 50);
  EXPECT_EQ(spinnerTid.load(), events[trigger].nValue2);
  EXPECT_GT(m_monitor.GetLastCheckCpu(), 50u);
  EXPECT_EQ(2u, m_monitor.GetCpuUsageLevel());
  ExpectAllOnTheMonitorThread();
}

TEST_F(MonitorThreadTest, MemoryAboveASmallLimit) {
  m_monitor.SetMaxMem(1);
  ASSERT_TRUE(m_monitor.StartMonitor(&m_sink));
  // The owner's side reads the figures while the monitor thread adds to them.
  uint32_t maxMemReported = 0;
  bool raised = WaitFor(
      [&] {
        ResourceMonitorInfo info;
        m_monitor.FetchResourceMonitorInfo(info);
        maxMemReported = std::max(maxMemReported, info.nMaxMem);
        m_monitor.GetCpuHighAllRound();
        m_monitor.GetMemUsageLevel();
        return m_sink.Count("OnMemoryHigh") != 0;
      },
      std::chrono::seconds(5));
  ASSERT_TRUE(m_monitor.StopMonitor());
  ASSERT_TRUE(raised);
  EXPECT_EQ(1024, First("OnMemoryHigh").nValue1);
  EXPECT_GT(m_monitor.GetLastCheckMem(), 1024u);
  ResourceMonitorInfo last;
  m_monitor.FetchResourceMonitorInfo(last);
  EXPECT_GT(std::max(maxMemReported, last.nMaxMem), 1024u) << "the sample reached a report";
  ExpectAllOnTheMonitorThread();
}

TEST_F(MonitorThreadTest, ThreadThatStopsBeatingIsReportedHung) {
  ASSERT_TRUE(m_monitor.SetThreadHangCheckTime(2));
  long workerTid = 0;
  std::thread worker([&] {
    workerTid = Gettid();
    for (int beat = 0; beat < 3; ++beat) {
      m_monitor.SetThreadHeartbeat(static_cast<unsigned int>(workerTid), "worker", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  worker.join();
  ASSERT_TRUE(m_monitor.StartMonitor(&m_sink));
  bool raised = WaitFor([&] { return m_sink.Count("OnThreadHang") != 0; }, std::chrono::seconds(8));
  ASSERT_TRUE(m_monitor.StopMonitor());
  ASSERT_TRUE(raised);
  Event hang = First("OnThreadHang");
  EXPECT_EQ(workerTid, hang.nValue1);
  unsigned long long now = 0;
  unsigned long long last = 0;
  char tail = 0;
  ASSERT_EQ(2, std::sscanf(hang.strText.c_str(),
                           "thread hang: worker, current time : %llu, last heartbeat time : %llu%c",
                           &now, &last, &tail))
      << hang.strText;
  EXPECT_EQ("thread hang: worker, current time : " + std::to_string(now) +
                ", last heartbeat time : " + std::to_string(last),
            hang.strText);
  EXPECT_GT(now - last, 1u);
  ExpectAllOnTheMonitorThread();
}

TEST_F(MonitorThreadTest, WatchedChildShowsInTheWatcherTextAndTheIoEvent) {
  ChildProcess child(ChildProcess::Kind::kSpin);
  ASSERT_GT(child.Pid(), 0);
  m_monitor.SetWatcherProcess({{static_cast<unsigned int>(child.Pid()), "child"}});
  m_monitor.SetMonitorIOEnable(true);
  m_monitor.SetMaxIO(0, 0);
  ASSERT_TRUE(m_monitor.StartMonitor(&m_sink));
  // Writes that reach the storage layer make the next IO reading a breach of the limit of 0.
  nivextest::TempDir dir;
  const std::string prefix = "(child:" + std::to_string(child.Pid()) + ",";
  auto ioEventNamesChild = [&] {
    for (const Event& e : m_sink.Events()) {
      if (e.strName == "OnIOHigh" && e.strText.find(prefix) != std::string::npos &&
          e.strText.find(prefix + "0)") == std::string::npos) {
        return true;
      }
    }
    return false;
  };
  bool raised = WaitFor(
      [&] {
        std::string data(1024 * 1024, 'w');
        int fd = open(dir.File("io.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
          ssize_t written = write(fd, data.data(), data.size());
          (void)written;
          fsync(fd);
          close(fd);
        }
        return ioEventNamesChild();
      },
      std::chrono::seconds(8));
  std::string text = m_monitor.GetWatcherProcess();
  ASSERT_TRUE(m_monitor.StopMonitor());
  EXPECT_TRUE(raised) << "an OnIOHigh naming the busy child";
  size_t at = text.find(prefix);
  ASSERT_NE(std::string::npos, at) << text;
  EXPECT_EQ(0u, text.find("WatcherProcess:"));
  EXPECT_GT(std::stoul(text.substr(at + prefix.size())), 0u) << "the child spins: " << text;
  ExpectAllOnTheMonitorThread();
}

// The owner reads the machine's disks itself (a pid of 0 reads no process, only the devices) and
// feeds them into the running monitor's statistics; the report lists every disk it fed, twice.
TEST_F(MonitorThreadTest, OwnerFeedsTheRealDisksWhileTheThreadRuns) {
  m_monitor.SetMonitorIOEnable(true);
  ASSERT_TRUE(m_monitor.StartMonitor(&m_sink));
  std::map<std::string, SysIORate> first;
  std::map<std::string, SysIORate> second;
  ProcessIORate none;
  vek::GetProcessUtil()->GetProcessIORate(0, none, first);
  if (first.empty()) {
    m_monitor.StopMonitor();
    GTEST_SKIP() << "no whole disk in /proc/diskstats has done IO since boot";
  }
  m_monitor.GetStatistics().AddSysIO(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the monitor reads them too
  vek::GetProcessUtil()->GetProcessIORate(0, none, second);
  m_monitor.GetStatistics().AddSysIO(second);
  ResourceMonitorInfo info;
  m_monitor.FetchResourceMonitorInfo(info);
  ASSERT_TRUE(m_monitor.StopMonitor());

  std::map<std::string, SysIOStatistics> expected;
  for (const auto* feed : {&first, &second}) {
    for (const auto& device : *feed) {
      SysIOStatistics& e = expected[device.first];
      ++e.nCount;
      e.nTotal += device.second.nRate;
      e.nMax = std::max(e.nMax, device.second.nRate);
    }
  }
  ASSERT_EQ(expected.size(), info.mapSysIO.size());
  for (const auto& e : expected) {
    ASSERT_EQ(1u, info.mapSysIO.count(e.first)) << e.first;
    const SysIOStatistics& got = info.mapSysIO.at(e.first);
    EXPECT_EQ(e.second.nCount, got.nCount) << e.first;
    EXPECT_EQ(e.second.nMax, got.nMax) << e.first;
    EXPECT_EQ(e.second.nTotal, got.nTotal) << e.first;
  }
  EXPECT_EQ(2u, info.mapSysIO.at(first.begin()->first).nCount) << "a disk is read both times";
}

TEST_F(MonitorThreadTest, StopReturnsWithinACycleAndSilencesTheSink) {
  nivextest::LogCapture capture;
  m_monitor.SetMaxMem(1);  // a breach every second cycle
  ASSERT_TRUE(m_monitor.StartMonitor(&m_sink));
  EXPECT_TRUE(m_monitor.StartMonitor(&m_sink)) << "already running";
  ASSERT_TRUE(WaitFor([&] { return m_sink.Count("OnMemoryHigh") != 0; }, std::chrono::seconds(5)));
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_monitor.StopMonitor());
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_FALSE(m_monitor.IsThreadRunning());
  size_t count = m_sink.Events().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(count, m_sink.Events().size()) << "no event after StopMonitor";

  // A stopped monitor starts again; its loop begins anew.
  ASSERT_TRUE(m_monitor.StartMonitor(&m_sink));
  ASSERT_TRUE(WaitFor([&] { return capture.Count("CResourceMonitor::run Enter") == 2; },
                      std::chrono::seconds(3)));
  ASSERT_TRUE(m_monitor.StopMonitor());
}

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
