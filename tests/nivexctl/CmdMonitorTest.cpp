// nivexctl monitor as a user runs it: events and reports as JSON lines, the load average in its
// reports and its limit, the watched processes in every report, and a watched process's name,
// which that process chose, shown escaped. Each run lasts a few seconds of real time.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "support/ChildProcess.h"

namespace nivextest {
namespace {

// The 15-minute load average of /proc/loadavg.
double LoadAverage15() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  return fifteen;
}

std::vector<Json::Value> JsonLines(const ToolResult& result) {
  std::vector<Json::Value> lines;
  std::string error;
  EXPECT_TRUE(ParseJsonLines(result.strOut, lines, error)) << error;
  return lines;
}

// The first period holds the load sample of the first cycle: its report shows the machine's
// 15-minute load average, with or without a load limit. A limit below the load raises the
// event; none is raised without one.
TEST(NivexctlMonitor, ReportsTheLoadAverageAndRaisesItsEvent) {
  const double before = LoadAverage15();
  const ToolResult plain = RunTool({"monitor", "--seconds", "1", "--duration", "2", "--json"}, 30);
  const ToolResult limited =
      RunTool({"monitor", "--seconds", "1", "--duration", "2", "--max-load", "1", "--json"}, 30);
  const double after = LoadAverage15();
  ASSERT_EQ(plain.nStatus, 0) << plain.strErr;
  ASSERT_EQ(limited.nStatus, 0) << limited.strErr;
  const double low = std::min(before, after) - 0.02;
  const double high = std::max(before, after) + 0.02;
  for (const ToolResult* run : {&plain, &limited}) {
    bool reported = false;
    size_t events = 0;
    for (const Json::Value& line : JsonLines(*run)) {
      if (line["type"] == "cpu_load_high") ++events;
      if (line["type"] != "report" || reported) continue;
      reported = true;
      EXPECT_GE(line["fAvgCpuLoad"].asDouble(), low) << run->strOut;
      EXPECT_LE(line["fAvgCpuLoad"].asDouble(), high) << run->strOut;
    }
    EXPECT_TRUE(reported) << run->strOut;
    if (run == &plain) {
      EXPECT_EQ(events, 0u) << run->strOut;
    } else if (low > 1.0) {
      EXPECT_EQ(events, 1u) << run->strOut;
    } else if (high < 1.0) {
      EXPECT_EQ(events, 0u) << run->strOut;
    }
  }
  // The limit is shown, and checked like the others.
  const ToolResult text = RunTool({"monitor", "--duration", "1", "--max-load", "7"}, 30);
  EXPECT_NE(text.strOut.find("load limit 7"), std::string::npos) << text.strOut;
  const ToolResult bad = RunTool({"monitor", "--max-load", "-1"});
  EXPECT_EQ(bad.nStatus, 2);
}

// A watched process appears in every report with its CPU time of the last cycle, in the text
// and in the JSON, not only inside IO breaches.
TEST(NivexctlMonitor, WatchedProcessesAreInEveryReport) {
  ChildProcess child(ChildProcess::Kind::kSpin, 0, "busy-child");
  ASSERT_GT(child.Pid(), 0);
  const std::string pid = std::to_string(child.Pid());
  const std::string prefix = "WatcherProcess:(busy-child:" + pid + ",";
  const ToolResult json =
      RunTool({"monitor", "--seconds", "1", "--duration", "3", "--watch", pid, "--json"}, 30);
  ASSERT_EQ(json.nStatus, 0) << json.strErr;
  size_t reports = 0;
  long busiest = 0;
  for (const Json::Value& line : JsonLines(json)) {
    if (line["type"] != "report") continue;
    ++reports;
    const std::string watched = line["watched"].asString();
    ASSERT_EQ(watched.compare(0, prefix.size(), prefix), 0) << watched;
    busiest = std::max(busiest, std::atol(watched.c_str() + prefix.size()));
  }
  EXPECT_GE(reports, 2u) << json.strOut;
  // The child spins: a cycle of about a second holds hundreds of ms of its CPU time.
  EXPECT_GT(busiest, 100) << json.strOut;

  const ToolResult text =
      RunTool({"monitor", "--seconds", "1", "--duration", "2", "--watch", pid}, 30);
  ASSERT_EQ(text.nStatus, 0) << text.strErr;
  EXPECT_NE(text.strOut.find("\n  watched      " + prefix), std::string::npos) << text.strOut;
}

// A process names itself (prctl), so the name of another user's process may hold terminal
// controls: setting root's terminal title and clearing its screen. The tool shows it escaped,
// as the logger shows outside text, wherever it prints it.
TEST(NivexctlMonitor, WatchedProcessNameIsShownEscaped) {
  ChildProcess child(ChildProcess::Kind::kSleep, 0, "\x1b]0;PWN\x07\x1b[2J");
  ASSERT_GT(child.Pid(), 0);
  const std::string pid = std::to_string(child.Pid());
  const std::string escaped = "\\x1b]0;PWN\\x07\\x1b[2J";
  for (const char* json : {"", "--json"}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args = {"monitor", "--seconds", "1", "--duration",
                                     "1",       "--watch",   pid, "--io"};
    if (*json != '\0') args.push_back(json);
    const ToolResult result = RunTool(args, 30);
    ASSERT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_EQ(result.strOut.find('\x1b'), std::string::npos) << result.strOut;
    EXPECT_EQ(result.strOut.find('\x07'), std::string::npos) << result.strOut;
    // JSON shows the escape's backslash escaped once more.
    const std::string shown = *json != '\0' ? "\\\\x1b]0;PWN\\\\x07\\\\x1b[2J" : escaped;
    EXPECT_NE(result.strOut.find(shown), std::string::npos) << result.strOut;
  }
}

TEST_F(NivexctlCommandLine, MonitorPrintsEventsAndReportsAsJsonLines) {
  // A memory limit of 1 MB, which the tool is above: the memory check (every other second)
  // reports a breach.
  ToolResult result =
      RunTool({"monitor", "--seconds", "1", "--duration", "3", "--max-mem", "1", "--json"}, 30);
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  std::vector<Json::Value> lines;
  std::string error;
  ASSERT_TRUE(ParseJsonLines(result.strOut, lines, error)) << error;
  size_t reports = 0, memoryEvents = 0;
  for (const auto& line : lines) {
    std::string type = line["type"].asString();
    if (type == "report") {
      ++reports;
      for (const char* field :
           {"nMaxCpu", "nAvgCpu", "nAvgCpu100", "nHighCpuCount", "nBusyMinuteCount",
            "nBusySampleCount", "nWritePidTimes", "nMaxIORead", "nMaxIOWrite", "nHighReadIOCount",
            "nHighWriteIOCount", "nAvgIORead", "nAvgIOWrite", "nMaxMem", "nAvgMem", "nAvgFdCount",
            "fAvgCpuLoad", "fAvgCpuLoadPerCpu", "mapSysIO"}) {
        EXPECT_TRUE(line.isMember(field)) << field;
      }
    } else if (type == "memory_high") {
      ++memoryEvents;
      EXPECT_EQ(line["limit_kb"].asUInt(), 1024u);
      EXPECT_GT(line["mem_kb"].asUInt(), 1024u);
    }
  }
  EXPECT_GE(reports, 2u) << result.strOut;
  EXPECT_GE(memoryEvents, 1u) << result.strOut;
  // The memory seen in the period shows in its report.
  bool sawMemory = false;
  for (const auto& line : lines)
    sawMemory |= line["type"] == "report" && line["nMaxMem"].asUInt() > 1024;
  EXPECT_TRUE(sawMemory);
}

}  // namespace
}  // namespace nivextest
