// The signals the tool watches: one it inherits as ignored stays ignored (nohup's SIGHUP, a
// background job's SIGINT), and a download under nohup survives the hang-up.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"

namespace nivextest {
namespace {

// A signal the tool inherits as ignored stays ignored: nohup's SIGHUP, a background job's
// SIGINT. Not ignored, SIGHUP ends the run (after the last report) by the signal.
TEST_F(NivexctlCommandLine, SignalsInheritedAsIgnoredStayIgnored) {
  struct SignalCase {
    const char* pszWhat;
    const char* pszLauncher;  // put in front of the tool
    const char* pszSignal;
    const char* pszStatus;
  };
  const std::vector<SignalCase> cases = {
      {"nohup and SIGHUP", "nohup ", "HUP", "status=0\n"},
      {"background job and SIGINT", "", "INT", "status=0\n"},
      {"SIGHUP not ignored", "", "HUP", "status=129\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const std::string out = m_dir.Path() + "/monitor-" + c.pszSignal + "-" +
                            std::to_string(std::string(c.pszLauncher).size()) + ".txt";
    ToolResult result = RunShell(
        std::string(c.pszLauncher) + NIVEXCTL_PATH + " monitor --seconds 5 --duration 3 >" + out +
            " 2>&1 & pid=$!; sleep 1.3; kill -" + c.pszSignal + " $pid; wait $pid; echo status=$?",
        30);
    EXPECT_EQ(result.strOut, c.pszStatus) << TempDir::Read(out);
    // Ended by the deadline or by the signal, the run printed its last report.
    EXPECT_NE(TempDir::Read(out).find("report of the last"), std::string::npos)
        << TempDir::Read(out);
  }
}

// Started by nohup, a download survives the hang-up and delivers.
TEST_F(NivexctlDemoServers, NohupDownloadSurvivesSighup) {
  const std::string dir = s_pDir->Path() + "/nohup";
  ToolResult result = RunShell("mkdir -p " + dir + "; nohup " NIVEXCTL_PATH " --root " + s_strRoot +
                                   " download --mode range " + Url("NIVEX_DEMO_BIG_PATH") + " " +
                                   dir + "/agent-full.bin >" + dir +
                                   ".out 2>&1 & pid=$!; sleep 1; "
                                   "kill -HUP $pid; wait $pid; echo status=$?",
                               120);
  EXPECT_EQ(result.strOut, "status=0\n") << TempDir::Read(dir + ".out");
  EXPECT_EQ(FileMd5(dir + "/agent-full.bin"), s_mapEnv["NIVEX_DEMO_BIG_MD5"]);
}

}  // namespace
}  // namespace nivextest
