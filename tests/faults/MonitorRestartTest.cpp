// The resource monitor started and stopped 1,000 times while its checks raise events: every
// check breaches its limit in every cycle (the process facts are a fake that reports too much of
// everything), and the clock's one-second sleep lasts a millisecond, so events are in flight at
// every stop. After StopMonitor() returns no event may reach the sink it forgot; each start
// delivers events again to its own sink; no stop fails.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FaultSupport.h"
#include "ResourceMonitor.h"
#include "ResourceMonitor/LoadAvgSource.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/ProcessUtil.h"

namespace nivextest {
namespace {

// Real time, with every sleep cut to a millisecond.
class CFastClock : public vek::IClock {
 public:
  uint64_t TickMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  int64_t WallSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  void SleepMs(uint64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms > 1 ? 1 : ms));
  }
};

// Too much of everything; the rest (thread lists, thread times) from /proc.
class CGreedyProcess : public vek::CProcessUtil {
 public:
  long GetProcessCpuUsage(long) override { return 99; }
  int GetProcessMemory(long) override { return 4 * 1024 * 1024; }
  int GetFdCount() override { return 100000; }
  bool GetProcessIORate(long, ProcessIORate& rate, std::map<std::string, SysIORate>&) override {
    rate.nRead = 1u << 30;
    rate.nWrite = 1u << 30;
    return true;
  }
};

std::atomic<int> g_nLateEvents{0};

class CCountingSink : public IResourceMonitorEvent {
 public:
  explicit CCountingSink(CResourceMonitor& monitor) : m_monitor(monitor) {}
  void OnCpuHigh(unsigned int) override { Note(); }
  void OnCpuHighTriggered(long, long) override { Note(); }
  void OnMemoryHigh(unsigned int) override { Note(); }
  void OnIOHigh(unsigned int, unsigned int, unsigned int, unsigned int,
                const std::string&) override {
    Note();
  }
  void OnFdCountHigh(unsigned int) override { Note(); }
  void OnThreadHang(unsigned int, const std::string&) override { Note(); }
  void OnCpuLoadHigh(float) override { Note(); }

  std::atomic<int> m_nEvents{0};
  std::atomic<bool> m_bForgotten{false};

 private:
  void Note() {
    if (m_bForgotten.load()) ++g_nLateEvents;
    ++m_nEvents;
    // A handler may call back into the monitor; some take a moment, so a stop meets one.
    m_monitor.GetLastCheckCpu();
    m_monitor.GetWatcherProcess();
    if (m_nEvents % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  CResourceMonitor& m_monitor;
};

TEST(MonitorRestartTest, StartedAndStoppedAThousandTimesWithEventsInFlight) {
  // Every cycle logs its breaches; the CI log needs none of them.
  const int stderrLevel = vek::CLogMessage::GetInstance()->GetStderrLevel();
  vek::CLogMessage::GetInstance()->SetStderrLevel(0);
  TempDir dir;
  const std::string loadavg = dir.Write("loadavg", "9.00 9.00 9.00 1/100 1\n");
  nivex::SetLoadAvgPath(loadavg);
  CFastClock clock;
  vek::SetClock(&clock);
  CGreedyProcess facts;
  vek::SetProcessUtil(&facts);

  const int kRounds = 1000;
  int roundsWithEvents = 0;
  {
    CResourceMonitor monitor;
    monitor.SetMonitorIOEnable(true);
    monitor.SetMaxCpuLoad(1);
    monitor.SetTriggerCountForHighCpu(2);
    std::vector<std::unique_ptr<CCountingSink>> sinks;
    for (int i = 0; i < kRounds; ++i) {
      sinks.push_back(std::make_unique<CCountingSink>(monitor));
      CCountingSink& sink = *sinks.back();
      ASSERT_TRUE(monitor.StartMonitor(&sink)) << "round " << i;
      // Most rounds wait for the first events; every third stops at once, in the middle of
      // starting up.
      if (i % 3 != 0) {
        const auto start = std::chrono::steady_clock::now();
        while (sink.m_nEvents.load() < 3 && SecondsSince(start) < 5) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        EXPECT_GE(sink.m_nEvents.load(), 3) << "round " << i << ": no events arrived";
      }
      ASSERT_TRUE(monitor.StopMonitor()) << "round " << i;
      sink.m_bForgotten = true;
      roundsWithEvents += sink.m_nEvents.load() > 0 ? 1 : 0;
    }
    // Anything still on its way would arrive now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_nLateEvents.load(), 0) << "events reached a sink after StopMonitor returned";
    EXPECT_GE(roundsWithEvents, kRounds * 2 / 3);
    EXPECT_FALSE(monitor.IsThreadRunning());
  }
  vek::SetProcessUtil(nullptr);
  vek::SetClock(nullptr);
  nivex::SetLoadAvgPath("");
  vek::CLogMessage::GetInstance()->SetStderrLevel(stderrLevel);
}

}  // namespace
}  // namespace nivextest
