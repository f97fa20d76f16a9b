/*
 * Checks the CPU count, the reading of the distribution's id and version, and the clock behind
 * ticks, sleeps and wall time. The os-release path and the clock are settings of the whole
 * process: tests replace them to get fixed input and must put the default back before the
 * replacement goes away. The remaining tests run against the real system and compare with what it
 * reports.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "vek/FileUtil.h"
#include "vek/OSInfo.h"
#include "vek/ToolUtil.h"

namespace {

TEST(OSInfoTest, CpuCountFollowsTheAffinityMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  EXPECT_EQ(vek::COSInfo::GetCpuCount(), CPU_COUNT(&mask));
  EXPECT_LE(vek::COSInfo::GetCpuCount(), sysconf(_SC_NPROCESSORS_CONF));

  // A thread confined to one CPU sees one.
  int first = 0;
  while (!CPU_ISSET(first, &mask)) ++first;
  int seen = 0;
  std::thread confined([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // With pid 0 the call affects the calling thread alone, so the mask of the test's main thread
    // stays as it was.
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    seen = vek::COSInfo::GetCpuCount();
  });
  confined.join();
  EXPECT_EQ(seen, 1);
}

class OsReleaseTest : public ::testing::Test {
 protected:
  void TearDown() override { vek::COSInfo::SetOsReleasePath(""); }
  nivextest::TempDir m_dir;
};

TEST_F(OsReleaseTest, ParsesIdAndVersionTable) {
  struct Case {
    std::string content;
    bool ok;
    std::string id;
    std::string version;
  };
  // Quotes of both kinds and a carriage return at the line end are stripped, a missing VERSION_ID
  // is allowed, and ID_LIKE must not be taken for ID.
  const Case cases[] = {
      {"NAME=Core\nID=coreos\nVERSION_ID=3.1\n", true, "coreos", "3.1"},
      {"NAME=\"Orbeno Linux\"\nID=\"orbeno\"\nVERSION_ID='22'\n", true, "orbeno", "22"},
      {"ID=CoreOS\n", true, "CoreOS", ""},  // letter case kept
      {"ID=debian\r\nVERSION_ID=\"12\"\r\n", true, "debian", "12"},
      {"# comment\nID_LIKE=debian\nPRETTY_NAME=x\n", false, "", ""},  // no ID=
      {"ID=\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    vek::COSInfo::SetOsReleasePath(m_dir.Write("os-release", c.content));
    // The old value shows that both outputs are cleared even when the call fails.
    std::string id = "stale";
    std::string version = "stale";
    EXPECT_EQ(vek::COSInfo::GetLinuxOSInfo(id, version), c.ok) << c.content;
    EXPECT_EQ(id, c.id) << c.content;
    EXPECT_EQ(version, c.version) << c.content;
  }
  vek::COSInfo::SetOsReleasePath(m_dir.File("missing"));
  std::string id = "stale";
  std::string version;
  EXPECT_FALSE(vek::COSInfo::GetLinuxOSInfo(id, version));
  EXPECT_EQ(id, "");
}

TEST_F(OsReleaseTest, DefaultReadsTheSystemFile) {
  vek::COSInfo::SetOsReleasePath("");
  std::string id;
  std::string version;
  const bool bSystemHasOne =
      vek::CFileUtil::IsFile("/etc/os-release") || vek::CFileUtil::IsFile("/usr/lib/os-release");
  EXPECT_EQ(vek::COSInfo::GetLinuxOSInfo(id, version), bSystemHasOne);
  EXPECT_EQ(id.empty(), !bSystemHasOne);
}

TEST(ClockTest, FakeClockDrivesTicksSleepsAndWallTime) {
  // Runs a minute of clock in no time: sleeping advances the fake.
  nivextest::FakeClock fake(5000, 1700000005);
  vek::SetClock(&fake);
  const auto start = std::chrono::steady_clock::now();
  auto* tick = vek::CGetTickClock::GetInstance();
  EXPECT_EQ(tick->GetTickCount(), 5000u);
  EXPECT_EQ(tick->GetTickSecond(), 5u);
  // 5000 ms + 60 s = 65000 ms on the fake clock.
  vek::CToolUtil::sleep(60);
  EXPECT_EQ(tick->GetTickCount(), 65000u);
  vek::CToolUtil::msleep(999);
  EXPECT_EQ(tick->GetTickCount(), 65999u);
  // Seconds are rounded down: 65999 ms gives 65.
  EXPECT_EQ(tick->GetTickSecond(), 65u);
  vek::CSleepUtil::SleepToLimitCpu();
  EXPECT_EQ(tick->GetTickCount(), 66000u);
  // The fake has advanced 66000 - 5000 ms = 61 s, and wall time moves with it: 1700000005 + 61.
  EXPECT_EQ(vek::CTimeUtil().ToTime_t(), 1700000066);
  // Must come before fake goes out of scope, as the clock was set by address.
  vek::SetClock(nullptr);
  EXPECT_NE(vek::GetClock(), &fake);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ClockTest, RealClockIsMonotonicMilliseconds) {
  vek::SetClock(nullptr);
  auto* tick = vek::CGetTickClock::GetInstance();
  const uint64_t before = tick->GetTickCount();
  vek::CToolUtil::msleep(20);
  const uint64_t after = tick->GetTickCount();
  // A sleep may last longer than asked but not shorter; the wide upper bound allows for a busy
  // machine.
  EXPECT_GE(after - before, 20u);
  EXPECT_LT(after - before, 5000u);
  EXPECT_EQ(tick->GetTickSecond(), tick->GetTickCount() / 1000);
  EXPECT_NEAR(static_cast<double>(vek::CTimeUtil().ToTime_t()), static_cast<double>(time(nullptr)),
              2.0);
}

}  // namespace
