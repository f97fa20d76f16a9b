// CResourceStatistics on a fake tick clock: period means, busy samples, minute closing, the
// window of minute means, its flags, the last-hour flag, the log marks and the device map; and
// the statistics as a monitor's cycles feed them: the CPU trend across a fetch, the devices its
// owner feeds, the load per CPU.
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "MonitorTestSupport.h"
#include "ResourceStatistics.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/OSInfo.h"

namespace {

using monitortest::CycleTest;
using monitortest::FakeClock;
using monitortest::ScopedClock;

const char* const kSource = "ResourceMonitor/ResourceStatistics";

// The members depend on their order: m_scoped takes the address of m_clock, so it is declared
// after it and destroyed before it, and m_stats comes last so that it is built with the fake clock
// in place. Tick second 10 lies less than 60 seconds after 0, where the first minute begins, so
// samples added without moving the clock do not close a minute.
class StatisticsTest : public ::testing::Test {
 protected:
  StatisticsTest() : m_scoped(&m_clock) { m_clock.SetTickSecond(10); }

  FakeClock m_clock;
  ScopedClock m_scoped;
  CResourceStatistics m_stats;
};

TEST_F(StatisticsTest, FetchAfterConstructionReportsZerosAndChangesNothing) {
  ResourceMonitorInfo info;
  // Stale values are put in first, so that the zeros below prove that a fetch overwrites the whole
  // record, map included, and does not merge into what the caller passes.
  info.nMaxCpu = 99;
  info.mapSysIO["stale"] = SysIOStatistics();
  ASSERT_TRUE(m_stats.FetchResourceMonitorInfo(info));
  EXPECT_EQ(0u, info.nMaxCpu);
  EXPECT_EQ(0u, info.nAvgCpu);
  EXPECT_EQ(0u, info.nAvgCpu100);
  EXPECT_EQ(0u, info.nAvgMem);
  EXPECT_EQ(0u, info.nAvgFdCount);
  EXPECT_EQ(0u, info.nAvgIORead);
  EXPECT_EQ(0.0f, info.fAvgCpuLoad);
  EXPECT_EQ(0.0f, info.fAvgCpuLoadPerCpu);
  EXPECT_TRUE(info.mapSysIO.empty());
  EXPECT_FALSE(m_stats.GetCpuWarn1min());
  EXPECT_FALSE(m_stats.GetAvgCpuMinuteHigh());
  EXPECT_FALSE(m_stats.GetAvgCpuWindowHigh());
  EXPECT_FALSE(m_stats.GetCpuBusyLastHour());
  EXPECT_EQ(0u, m_stats.GetAvgCpuWindow());
}

TEST_F(StatisticsTest, CpuMeansAreTruncatedQuotients) {
  struct Case {
    std::vector<unsigned int> samples;
    uint32_t avg;
    // The mean in hundredths of a percent, truncated on its own and not derived from avg: 5 and 6
    // give 11 / 2 = 5, but 1100 / 2 = 550.
    uint32_t avg100;
    uint32_t max;
  };
  const Case cases[] = {
      {{5, 7, 9}, 7, 700, 9},
      {{5, 6}, 5, 550, 6},
      {{1, 1, 2}, 1, 133, 2},
      {{0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The cases share m_stats. The fetch at the end of each one starts a new period, which is why
    // the second case reports a maximum of 6 and not the 9 of the first.
    for (unsigned int s : c.samples) m_stats.AddCpu(s, 10);
    ResourceMonitorInfo info;
    m_stats.FetchResourceMonitorInfo(info);
    EXPECT_EQ(c.avg, info.nAvgCpu) << c.samples.size() << " samples";
    EXPECT_EQ(c.avg100, info.nAvgCpu100);
    EXPECT_EQ(c.max, info.nMaxCpu);
  }
}

TEST_F(StatisticsTest, BusySampleIsEightyPercentOfTheLimitTruncated) {
  struct Case {
    unsigned int limit;
    unsigned int cpu;
    bool busy;
  };
  const Case cases[] = {
      {10, 8, true}, {10, 7, false},  {3, 2, true},  // 3 × 80 / 100 truncates to 2
      {3, 1, false}, {100, 80, true}, {100, 79, false},
      {0, 0, true},  // a limit of 0 makes every sample busy
  };
  for (const Case& c : cases) {
    // The clock stands still in this test, so the warning of a busy case would still hold in the
    // next one. A new object per case keeps them apart.
    CResourceStatistics stats;
    stats.AddCpu(c.cpu, c.limit);
    EXPECT_EQ(c.busy, stats.GetCpuWarn1min()) << "limit " << c.limit << " cpu " << c.cpu;
    ResourceMonitorInfo info;
    stats.FetchResourceMonitorInfo(info);
    EXPECT_EQ(c.busy ? 1u : 0u, info.nBusySampleCount);
  }
}

TEST_F(StatisticsTest, WarningFlagLastsSixtySecondsAfterTheLastBusySample) {
  m_clock.SetTickSecond(100);
  m_stats.AddCpu(9, 10);
  m_clock.SetTickSecond(160);
  // With a limit of 10 a sample of 1 is not busy (the threshold is 8). It makes the statistics
  // look at the age of the last busy sample without renewing it.
  m_stats.AddCpu(1, 10);
  EXPECT_TRUE(m_stats.GetCpuWarn1min()) << "60 seconds later it still holds";
  m_clock.SetTickSecond(161);
  m_stats.AddCpu(1, 10);
  EXPECT_FALSE(m_stats.GetCpuWarn1min()) << "the first sample more than 60 seconds later clears it";
}

TEST_F(StatisticsTest, BusyLastHourBoundaries) {
  struct Step {
    uint64_t second;
    bool addBusy;
    bool expected;
  };
  const Step steps[] = {
      {1000, false, false},  // no busy sample yet
      {1000, true, true},
      {4600, false, true},  // 3600 seconds later, inclusive
      {4601, false, false},
  };
  for (const Step& s : steps) {
    m_clock.SetTickSecond(s.second);
    // Just one step adds a sample. The others only move the clock, so the flag has to be worked
    // out from the current time when it is asked for, not when a sample arrives.
    if (s.addBusy) m_stats.AddCpu(9, 10);
    EXPECT_EQ(s.expected, m_stats.GetCpuBusyLastHour()) << "at " << s.second;
  }
  ResourceMonitorInfo info;
  m_stats.FetchResourceMonitorInfo(info);
  // The clock goes back to 3000 seconds after the busy sample at 1000. The flag is true again
  // although it was false at 4601, so the earlier answer was not stored.
  m_clock.SetTickSecond(4000);
  EXPECT_TRUE(m_stats.GetCpuBusyLastHour()) << "a fetch keeps the time of the last busy sample";
}

TEST_F(StatisticsTest, MinuteClosesAtTheFirstSampleMoreThanSixtySecondsLater) {
  m_clock.SetTickSecond(100);
  m_stats.AddCpu(4, 10);  // the period's minute began at 0: this sample closes a minute alone
  EXPECT_EQ(400u, m_stats.GetAvgCpuWindow());
  m_clock.SetTickSecond(130);
  m_stats.AddCpu(5, 10);
  m_clock.SetTickSecond(160);
  m_stats.AddCpu(6, 10);
  EXPECT_EQ(400u, m_stats.GetAvgCpuWindow()) << "160 is not more than 60 after 100";
  m_clock.SetTickSecond(161);
  // 161 is 61 seconds after 100, so this sample closes the minute and is itself part of its mean.
  m_stats.AddCpu(8, 10);
  // Minute mean (5 + 6 + 8) × 100 / 3 = 633.3; window (400 + 633.3) / 2 = 516.7.
  EXPECT_EQ(517u, m_stats.GetAvgCpuWindow());
}

// Adds one minute of samples: all but the last inside the minute that began at m_nStart, the
// last one 61 seconds after its start, which closes it (the closing sample belongs to it).
class MinuteTest : public StatisticsTest {
 protected:
  // The list must not be empty, because back() is read unconditionally. The helper feeds m_stats
  // and assumes that its open minute began at m_nStart: from 0, the leading samples fall on second
  // 1 and the last on 61, and the next call uses 62 and 122. A test that moves the clock itself
  // has to keep the two in step.
  void AddMinute(const std::vector<unsigned int>& samples, unsigned int limit) {
    m_clock.SetTickSecond(m_nStart + 1);
    for (size_t i = 0; i + 1 < samples.size(); ++i) m_stats.AddCpu(samples[i], limit);
    m_nStart += 61;
    m_clock.SetTickSecond(m_nStart);
    m_stats.AddCpu(samples.back(), limit);
  }
  uint64_t m_nStart = 0;  // a period's first minute begins at tick second 0
};

TEST_F(MinuteTest, MinuteAndWindowFlags) {
  struct Case {
    const char* label;
    std::vector<unsigned int> samples;
    uint64_t window;
    bool minuteHigh;
    bool windowHigh;
  };
  std::vector<unsigned int> mean799(100, 8);
  // 99 samples of 8 and one of 7 add up to 799, so the mean of the 100 samples is 7.99 %, one
  // hundredth below the threshold of 800 (80 % of the limit 10).
  mean799[0] = 7;  // 799 hundredths of a percent
  const Case cases[] = {
      {"mean 800", {8}, 800, true, true},
      {"mean 799", mean799, 799, false, false},
      {"mean 600", {5, 6, 7}, 600, false, false},
  };
  for (const Case& c : cases) {
    // Each case needs an empty window, so that the window mean equals the mean of its one minute.
    // AddMinute feeds m_stats and cannot be used here; the loop below repeats its steps on the
    // local object.
    CResourceStatistics stats;
    m_nStart = 0;
    m_clock.SetTickSecond(1);
    for (size_t i = 0; i + 1 < c.samples.size(); ++i) stats.AddCpu(c.samples[i], 10);
    m_clock.SetTickSecond(61);
    stats.AddCpu(c.samples.back(), 10);
    EXPECT_EQ(c.window, stats.GetAvgCpuWindow()) << c.label;
    EXPECT_EQ(c.minuteHigh, stats.GetAvgCpuMinuteHigh()) << c.label;
    EXPECT_EQ(c.windowHigh, stats.GetAvgCpuWindowHigh()) << c.label;
    EXPECT_EQ(c.minuteHigh ? 1u : 0u, stats.GetAvgCpuMinuteHighCount()) << c.label;
    ResourceMonitorInfo info;
    stats.FetchResourceMonitorInfo(info);
    EXPECT_EQ(c.minuteHigh ? 1u : 0u, info.nBusyMinuteCount) << c.label;
  }
}

TEST_F(MinuteTest, LimitZeroClearsTheFlagsInsteadOfJudging) {
  AddMinute({9}, 10);
  ASSERT_TRUE(m_stats.GetAvgCpuMinuteHigh());
  ASSERT_TRUE(m_stats.GetAvgCpuWindowHigh());
  // A minute closed under a limit of 0 is not judged, so the high count stays at 1, but its mean
  // still enters the window: (900 + 5000) / 2 = 2950. A single sample is treated the other way
  // round: under a limit of 0 it counts as busy.
  AddMinute({50}, 0);
  EXPECT_FALSE(m_stats.GetAvgCpuMinuteHigh());
  EXPECT_FALSE(m_stats.GetAvgCpuWindowHigh());
  EXPECT_EQ(1u, m_stats.GetAvgCpuMinuteHighCount());
  EXPECT_EQ(2950u, m_stats.GetAvgCpuWindow()) << "the window still takes the minute";
}

TEST_F(MinuteTest, WindowHoldsTheLastFiveMinutesAndSurvivesAFetch) {
  // Minute n has a mean of n × 100. The sixth pushes out the first: (200 + 300 + 400 + 500 + 600)
  // / 5 = 400, where a window of six would give 350.
  const uint64_t expected[] = {100, 150, 200, 250, 300, 400};
  for (unsigned int minute = 1; minute <= 6; ++minute) {
    AddMinute({minute}, 1000);
    EXPECT_EQ(expected[minute - 1], m_stats.GetAvgCpuWindow()) << "after minute " << minute;
  }
  ResourceMonitorInfo info;
  m_stats.FetchResourceMonitorInfo(info);
  EXPECT_EQ(400u, m_stats.GetAvgCpuWindow()) << "the window and its mean go on";
  // The seventh minute replaces 200 in the kept window: {300..700} averages 500, where an
  // emptied window would give 700.
  AddMinute({7}, 1000);
  EXPECT_EQ(500u, m_stats.GetAvgCpuWindow());
}

// A fetch after 59 busy samples of a minute: the minute goes on with them and closes when it is
// due, not at the first sample after the fetch; the warning stays too.
TEST_F(MinuteTest, FetchInsideAMinuteKeepsItRunning) {
  AddMinute({1}, 10);  // closes at 61 with a mean of 100; the next minute begins there
  ASSERT_EQ(100u, m_stats.GetAvgCpuWindow());
  // These 59 seconds all lie within 60 of the minute's start at 61, so the minute is still open
  // when the fetch comes.
  for (uint64_t second = 62; second <= 120; ++second) {
    m_clock.SetTickSecond(second);
    m_stats.AddCpu(9, 10);
  }
  ResourceMonitorInfo info;
  m_stats.FetchResourceMonitorInfo(info);
  EXPECT_EQ(59u, info.nBusySampleCount);
  EXPECT_EQ(0u, info.nBusyMinuteCount);

  m_clock.SetTickSecond(121);
  m_stats.AddCpu(0, 10);
  EXPECT_EQ(100u, m_stats.GetAvgCpuWindow())
      << "121 is not more than 60 after 61: no minute closes";
  EXPECT_TRUE(m_stats.GetCpuWarn1min()) << "the last busy sample was a second ago";
  m_clock.SetTickSecond(122);
  // 122 is 61 seconds after 61, so the minute closes here. Had the fetch dropped the 59 busy
  // samples, only the two zeros would be left: the minute would not be high and the window would
  // be 50.
  m_stats.AddCpu(0, 10);
  // The minute holds 59 samples of 9 and two of 0: a mean of 531 × 100 / 61 = 870.5 hundredths.
  EXPECT_TRUE(m_stats.GetAvgCpuMinuteHigh());
  EXPECT_EQ(485u, m_stats.GetAvgCpuWindow()) << "(100 + 870.5) / 2";
  m_stats.FetchResourceMonitorInfo(info);
  EXPECT_EQ(1u, info.nBusyMinuteCount) << "the minute counts in the period it closed in";
  EXPECT_EQ(0u, info.nBusySampleCount);
}

TEST_F(MinuteTest, WindowMeanRoundsHalvesAwayFromZero) {
  AddMinute({1}, 1000);  // 100
  std::vector<unsigned int> mean101(100, 1);
  // 99 samples of 1 and one of 2 give a mean of exactly 101 hundredths, which puts the window mean
  // on a half: (100 + 101) / 2 = 100.5. The window rounds, whereas the period means are truncated.
  mean101[0] = 2;
  AddMinute(mean101, 1000);  // 101
  EXPECT_EQ(101u, m_stats.GetAvgCpuWindow()) << "100.5 rounds up";
}

TEST_F(StatisticsTest, IoMaximaAndMeans) {
  ProcessIORate first;
  first.nRead = 200;
  first.nWrite = 100;
  ProcessIORate second;
  second.nRead = 100;
  second.nWrite = 300;
  m_stats.AddIO(first);
  m_stats.AddIO(second);
  // The high-IO counts come from these calls alone. AddIO knows no limit and only feeds the maxima
  // and means, so the caller has to report each breach itself.
  m_stats.OnHighReadIO();
  m_stats.OnHighWriteIO();
  m_stats.OnHighWriteIO();
  ResourceMonitorInfo info;
  m_stats.FetchResourceMonitorInfo(info);
  EXPECT_EQ(200u, info.nMaxIORead);
  EXPECT_EQ(300u, info.nMaxIOWrite);
  EXPECT_EQ(150u, info.nAvgIORead);
  EXPECT_EQ(200u, info.nAvgIOWrite);
  EXPECT_EQ(1u, info.nHighReadIOCount);
  EXPECT_EQ(2u, info.nHighWriteIOCount);
}

TEST_F(StatisticsTest, MemoryFdLoadAndPidFigures) {
  m_stats.AddMem(1000);
  // The odd sum shows the truncation: 4001 / 2 gives 2000. The descriptor mean does the same with
  // 23 / 2 = 11, while the load mean stays a float.
  m_stats.AddMem(3001);
  m_stats.AddFdCount(10);
  m_stats.AddFdCount(13);
  m_stats.AddCpuLoad(1.0f);
  m_stats.AddCpuLoad(2.0f);
  m_stats.OnHighCpu();
  m_stats.SetWritePidTimes(7);
  ResourceMonitorInfo info;
  m_stats.FetchResourceMonitorInfo(info);
  EXPECT_EQ(3001u, info.nMaxMem);
  EXPECT_EQ(2000u, info.nAvgMem);
  EXPECT_EQ(11u, info.nAvgFdCount);
  EXPECT_FLOAT_EQ(1.5f, info.fAvgCpuLoad);
  // The expected value uses the capacity of the machine the test runs on, so the check does not
  // depend on its number of CPUs.
  EXPECT_FLOAT_EQ(1.5f / static_cast<float>(vek::GetCpuCapacity()), info.fAvgCpuLoadPerCpu);
  EXPECT_EQ(1u, info.nHighCpuCount);
  EXPECT_EQ(7u, info.nWritePidTimes);

  ResourceMonitorInfo next;
  m_stats.FetchResourceMonitorInfo(next);
  EXPECT_EQ(0u, next.nMaxMem) << "a fetch starts a new period";
  EXPECT_EQ(0u, next.nHighCpuCount);
  // The pid figure is handed over by the caller but ends with the period like the counters, so it
  // has to be set again before the next fetch if it is to be reported.
  EXPECT_EQ(0u, next.nWritePidTimes);
  EXPECT_EQ(0.0f, next.fAvgCpuLoad);
}

TEST_F(StatisticsTest, LogMarksRiseOneStepPerSampleAndNeverFall) {
  struct Step {
    bool memory;
    unsigned int value;
    const char* line;  // expected line, or null for none
  };
  // The steps share m_stats and build on each other, so their order matters. Descriptor marks rise
  // by 50 and memory marks by 10240 KB. A sample far above the mark still raises it by one step
  // only: 40000 KB logs 30720 first, although that is still below the real size, and 40960 with
  // the next sample.
  const Step steps[] = {
      {false, 201, "log fd cnt is [250], real fd cnt is [201]"},
      {false, 201, nullptr},
      {false, 260, "log fd cnt is [300], real fd cnt is [260]"},
      {false, 200, nullptr},
      {true, 10241, "log memory size is 20480KB, real memory size is 10241KB"},
      {true, 10241, nullptr},
      {true, 40000, "log memory size is 30720KB, real memory size is 40000KB"},
      {true, 40000, "log memory size is 40960KB, real memory size is 40000KB"},
      {true, 40000, nullptr},
  };
  for (const Step& s : steps) {
    // A capture per step holds the records of that step only, so a line logged earlier cannot
    // satisfy a later expectation.
    nivextest::LogCapture capture;
    if (s.memory) {
      m_stats.AddMem(s.value);
    } else {
      m_stats.AddFdCount(s.value);
    }
    std::vector<vek::LogRecord> records = capture.Records();
    if (s.line == nullptr) {
      EXPECT_TRUE(records.empty()) << s.value;
      continue;
    }
    ASSERT_EQ(1u, records.size()) << s.value;
    EXPECT_EQ(s.line, records[0].strText);
    EXPECT_EQ(vek::VEK_LOG_INFO, records[0].eLevel);
    EXPECT_EQ(kSource, records[0].strSource);
  }
  ResourceMonitorInfo info;
  m_stats.FetchResourceMonitorInfo(info);
  nivextest::LogCapture capture;
  // The marks stand at 40960 KB and 300 by now, above both values. If the fetch had reset them,
  // these samples would log again.
  m_stats.AddMem(40000);
  m_stats.AddFdCount(260);
  EXPECT_TRUE(capture.Records().empty()) << "a fetch keeps the marks";
}

TEST_F(StatisticsTest, DevicesAreKeyedByTrimmedName) {
  SysIORate fast;
  fast.nRate = 30;
  SysIORate slow;
  slow.nRate = 10;
  // The map keys "sda" and "sda " differ, so both reach AddSysIO in one call and have to be merged
  // there. With the second call the device gets 30 + 10 + 10 = 50 from three samples. The blank
  // before "vdb" shows that leading blanks are trimmed too.
  m_stats.AddSysIO({{"sda", fast}, {"sda ", slow}, {" vdb", slow}});
  m_stats.AddSysIO({{"sda", slow}});
  ResourceMonitorInfo info;
  m_stats.FetchResourceMonitorInfo(info);
  ASSERT_EQ(2u, info.mapSysIO.size());
  const SysIOStatistics& sda = info.mapSysIO.at("sda");
  EXPECT_EQ(3u, sda.nCount);
  EXPECT_EQ(50u, sda.nTotal);
  EXPECT_EQ(30u, sda.nMax);
  EXPECT_EQ(1u, info.mapSysIO.at("vdb").nCount);

  // A second record is used because sda refers into the map of the first one, which another fetch
  // into info would replace.
  ResourceMonitorInfo next;
  m_stats.FetchResourceMonitorInfo(next);
  EXPECT_TRUE(next.mapSysIO.empty()) << "a fetch empties the device map";
}

TEST_F(StatisticsTest, ClearDataKeepsTrendFiguresAndMarks) {
  m_clock.SetTickSecond(100);
  // The first minute began at 0, so this sample closes it alone with a mean of 900. That sets the
  // minute flag and fills the window before ClearData runs.
  m_stats.AddCpu(9, 10);
  m_stats.AddMem(10241);
  m_stats.AddSysIO({{"sda", SysIORate()}});
  m_stats.ClearData();
  EXPECT_TRUE(m_stats.GetCpuWarn1min());
  EXPECT_TRUE(m_stats.GetAvgCpuMinuteHigh());
  EXPECT_TRUE(m_stats.GetCpuBusyLastHour());
  EXPECT_EQ(900u, m_stats.GetAvgCpuWindow()) << "the minute closed at 100 stays in the window";
  ResourceMonitorInfo info;
  // The fetch after ClearData shows the other half: the figures of the period are gone, while the
  // trend checked above went on.
  m_stats.FetchResourceMonitorInfo(info);
  EXPECT_EQ(0u, info.nMaxCpu);
  EXPECT_EQ(0u, info.nBusySampleCount);
  EXPECT_TRUE(info.mapSysIO.empty());
}

// A fetch on one thread while another adds: every breach lands in exactly one period.
TEST(StatisticsConcurrency, FetchWhileAddingLosesNothing) {
  CResourceStatistics stats;
  constexpr int kAdds = 20000;
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < kAdds; ++i) {
      stats.OnHighCpu();
      stats.AddCpu(5, 10);
    }
    // Set after the last add, so once the loop below sees it, all breaches have been recorded.
    done.store(true);
  });
  uint64_t total = 0;
  ResourceMonitorInfo info;
  while (!done.load()) {
    stats.FetchResourceMonitorInfo(info);
    total += info.nHighCpuCount;
  }
  adder.join();
  // Breaches added after the last fetch of the loop are still in the open period, and this fetch
  // collects them. The join before it ensures that nothing is added any more. A breach lost
  // between reading and resetting would make the total too small, one reported twice too large.
  stats.FetchResourceMonitorInfo(info);
  total += info.nHighCpuCount;
  EXPECT_EQ(static_cast<uint64_t>(kAdds), total);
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

}  // namespace
