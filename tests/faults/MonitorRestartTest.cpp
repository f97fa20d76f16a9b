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
#include "LoadAvg.h"
#include "ResourceMonitor.h"
#include "support/FakeClock.h"
#include "support/FakeProcessFacts.h"
#include "support/RecordingSink.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/ProcessUtil.h"

namespace nivextest {
namespace {

std::atomic<int> g_nLateEvents{0};

// Counts the events of one round; an event after its round's StopMonitor() returned is late.
struct CRound {
  explicit CRound(CResourceMonitor& monitor) {
    sink.fnAfterEvent = [this, &monitor](const Event&) {
      if (bForgotten.load()) ++g_nLateEvents;
      const int events = ++nEvents;
      // A handler may call back into the monitor; some take a moment, so a stop meets one.
      monitor.GetLastCheckCpu();
      monitor.GetWatcherProcess();
      if (events % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    sink.KeepEvents(false);
  }
  RecordingSink sink;
  std::atomic<int> nEvents{0};
  std::atomic<bool> bForgotten{false};
};

TEST(MonitorRestartTest, StartedAndStoppedAThousandTimesWithEventsInFlight) {
  // Every cycle logs its breaches; the CI log needs none of them.
  const int stderrLevel = vek::CLogMessage::GetInstance()->GetStderrLevel();
  vek::CLogMessage::GetInstance()->SetStderrLevel(0);
  TempDir dir;
  const std::string loadavg = dir.Write("loadavg", "9.00 9.00 9.00 1/100 1\n");
  nivex::SetLoadAvgPath(loadavg);
  // The one-second sleep of every cycle lasts a millisecond.
  FakeClock clock;
  clock.SetRealSleepMs(1);
  ScopedClock scopedClock(&clock);
  // Too much of everything; the rest (thread lists, thread times) from /proc.
  FakeProcessUtil facts(FakeProcessUtil::EKind::kRealRest);
  facts.RecordCalls(false);
  facts.nCpu = 99;
  facts.nMemKb = 4 * 1024 * 1024;
  facts.nFdCount = 100000;
  facts.ioRate = ProcessIORate{1u << 30, 1u << 30};
  ScopedFacts scopedFacts(&facts, nullptr);

  const int kRounds = 1000;
  int roundsWithEvents = 0;
  {
    CResourceMonitor monitor;
    monitor.SetMonitorIOEnable(true);
    monitor.SetMaxCpuLoad(1);
    monitor.SetTriggerCountForHighCpu(2);
    std::vector<std::unique_ptr<CRound>> rounds;
    for (int i = 0; i < kRounds; ++i) {
      rounds.push_back(std::make_unique<CRound>(monitor));
      CRound& round = *rounds.back();
      ASSERT_TRUE(monitor.StartMonitor(&round.sink)) << "round " << i;
      // Most rounds wait for the first events; every third stops at once, in the middle of
      // starting up.
      if (i % 3 != 0) {
        const auto start = std::chrono::steady_clock::now();
        while (round.nEvents.load() < 3 && SecondsSince(start) < 5) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        EXPECT_GE(round.nEvents.load(), 3) << "round " << i << ": no events arrived";
      }
      ASSERT_TRUE(monitor.StopMonitor()) << "round " << i;
      round.bForgotten = true;
      roundsWithEvents += round.nEvents.load() > 0 ? 1 : 0;
    }
    // Anything still on its way would arrive now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_nLateEvents.load(), 0) << "events reached a sink after StopMonitor returned";
    EXPECT_GE(roundsWithEvents, kRounds * 2 / 3);
    EXPECT_FALSE(monitor.IsThreadRunning());
  }
  nivex::SetLoadAvgPath("");
  vek::CLogMessage::GetInstance()->SetStderrLevel(stderrLevel);
}

}  // namespace
}  // namespace nivextest
