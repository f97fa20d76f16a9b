// The load averages of the load check: the file's text as it is read, and a missing or short
// file, on the monitor's cycle with fake process facts and a fake clock.
#include <gtest/gtest.h>

#include <string>

#include "MonitorTestSupport.h"
#include "support/TempDir.h"

namespace {

using monitortest::CycleTest;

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

}  // namespace
