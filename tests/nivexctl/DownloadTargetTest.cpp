// The FILE of a download and the resumable download's partial file beside it: a link planted at
// the partial file's name is refused, and an interrupted download leaves nothing but its partial
// file to resume.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

TEST_F(NivexctlDemoServers, InterruptedDownloadLeavesNothingButAPartialToResume) {
  // The large file takes about three seconds; the tool is stopped after one.
  struct InterruptCase {
    const char* pszMode;
    const char* pszLeft;  // what stays in the directory
  };
  const std::vector<InterruptCase> cases = {
      {"range", ""},
      {"memory", ""},
      // The partial file, and beside it the validator of the answer that began it.
      {"resume", "..agent-full.bin.nivexctl-partial.validator\n.agent-full.bin.nivexctl-partial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszMode);
    const std::string dir = s_pDir->Path() + "/interrupted-" + c.pszMode;
    ToolResult result =
        RunShell("mkdir -p " + dir + "; " NIVEXCTL_PATH " --root " + s_strRoot +
                 " download --mode " + c.pszMode + " " + Url("NIVEX_DEMO_BIG_PATH") + " " + dir +
                 "/agent-full.bin & pid=$!; sleep 1; kill -TERM $pid; "
                 "wait $pid; echo status=$?; ls -A " +
                 dir);
    // Ended by the signal (128 + SIGTERM), and the directory holds only what is listed.
    size_t status = result.strOut.find("status=143\n");
    ASSERT_NE(status, std::string::npos) << result.strOut << result.strErr;
    EXPECT_EQ(result.strOut.substr(status + 11), c.pszLeft);
  }
  // The partial file is continued by the next resumable download, and its validator goes with
  // it when it becomes the user's file.
  const std::string target = s_pDir->Path() + "/interrupted-resume/agent-full.bin";
  ToolResult resumed = RunTool({"--root", s_strRoot, "download", "--mode", "resume", "--json",
                                Url("NIVEX_DEMO_BIG_PATH"), target},
                               120);
  ASSERT_EQ(resumed.nStatus, 0) << resumed.strErr;
  EXPECT_EQ(FileMd5(target), s_mapEnv["NIVEX_DEMO_BIG_MD5"]);
  EXPECT_EQ(RunShell("ls -A " + s_pDir->Path() + "/interrupted-resume").strOut, "agent-full.bin\n");
}

// The resumable download's partial file has a fixed name, so it is the one a local attacker
// would plant a link at: the tool refuses it and the file it points to stays as it was.
TEST_F(NivexctlTransfer, PlantedPartialFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
  const std::string hostile = m_dir.Path() + "/hostile";
  const std::string victim = m_dir.Path() + "/victim.conf";
  m_dir.Write("victim.conf", "root's own\n");
  ASSERT_EQ(RunShell("mkdir " + hostile + " && chown 65534:65534 " + hostile + " && ln -s " +
                     victim + " " + hostile + "/.a.bin.nivexctl-partial" +
                     " && chown -h 65534:65534 " + hostile + "/.a.bin.nivexctl-partial")
                .nStatus,
            0);
  ToolResult result =
      RunTool(Tool({"download", "--mode", "resume", ListUrl("/pkg/good.bin"), hostile + "/a.bin"}));
  EXPECT_EQ(result.nStatus, 3) << result.strErr;
  EXPECT_NE(result.strErr.find("symbolic link"), std::string::npos) << result.strErr;
  EXPECT_EQ(TempDir::Read(victim), "root's own\n");
  EXPECT_EQ(RunShell("ls -A " + hostile).strOut, ".a.bin.nivexctl-partial\n");
  EXPECT_EQ(RunShell("readlink " + hostile + "/.a.bin.nivexctl-partial").strOut, victim + "\n");
}

}  // namespace
}  // namespace nivextest
