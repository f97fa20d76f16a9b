// nivexctl download: against the demo's servers (failover past the dead and the lying server,
// every mode, the cache proxy option, a file no server has), a failed download that writes
// nothing, and '-' as FILE.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

TEST_F(NivexctlDemoServers, FailoverPastTheDeadAndTheLyingServerThenTheRememberedOne) {
  const std::string first = s_pDir->Path() + "/out/agent.bin";
  const std::string second = s_pDir->Path() + "/out/agent-again.bin";
  const std::string url = Url("NIVEX_DEMO_PACKAGE_PATH");
  ToolResult result = RunTool({"--root", s_strRoot, "download", "--json", url, first, url, second});
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  std::vector<Json::Value> objects = JsonLines(result);
  ASSERT_EQ(objects.size(), 1u);  // one object: the last download's, with every download in it
  const Json::Value& downloads = objects[0]["downloads"];
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(objects[0]["file"].asString(), second);
  EXPECT_TRUE(objects[0]["kind"].isNull());

  // First download: the dead server and the lying mirror fail, the good server delivers.
  const Json::Value& one = downloads[0];
  EXPECT_TRUE(one["ok"].asBool());
  EXPECT_EQ(one["server"].asString(), Server("GOOD"));
  EXPECT_EQ(one["route"].asString(), "server list");
  EXPECT_EQ(one["md5"].asString(), s_mapEnv["NIVEX_DEMO_PACKAGE_MD5"]);
  EXPECT_EQ(one["remembered_server"].asString(), "");
  std::vector<std::string> failedContent;
  for (const auto& attempt : one["failed_attempts"]) {
    if (attempt["companion"].asBool()) continue;
    failedContent.push_back(attempt["server"].asString());
    if (attempt["server"].asString() == Server("LYING")) {
      EXPECT_EQ(attempt["reason"].asString(), "content does not match its .md5 companion");
    }
  }
  EXPECT_EQ(failedContent, (std::vector<std::string>{Server("DEAD"), Server("LYING")}));
  EXPECT_EQ(FileMd5(first), s_mapEnv["NIVEX_DEMO_PACKAGE_MD5"]);

  // Second download in the same process: the good server is remembered and answers at once.
  const Json::Value& two = downloads[1];
  EXPECT_TRUE(two["ok"].asBool());
  EXPECT_EQ(two["remembered_server"].asString(), Server("GOOD"));
  EXPECT_EQ(two["server"].asString(), Server("GOOD"));
  EXPECT_EQ(two["failed_attempts"].size(), 0u) << two.toStyledString();
  EXPECT_EQ(FileMd5(second), s_mapEnv["NIVEX_DEMO_PACKAGE_MD5"]);
  // Nothing but the two files is left in the directory.
  EXPECT_EQ(RunShell("ls -A " + s_pDir->Path() + "/out").strOut, "agent-again.bin\nagent.bin\n");
}

TEST_F(NivexctlDemoServers, EveryModeDeliversTheVerifiedFile) {
  struct ModeCase {
    const char* pszMode;
    const char* pszPathKey;
    const char* pszMd5Key;
  };
  const std::vector<ModeCase> cases = {
      {"memory", "NIVEX_DEMO_BIG_PATH", "NIVEX_DEMO_BIG_MD5"},
      {"range", "NIVEX_DEMO_BIG_PATH", "NIVEX_DEMO_BIG_MD5"},
      {"resume", "NIVEX_DEMO_TOOLS_PATH", "NIVEX_DEMO_TOOLS_MD5"},
      {"max-speed", "NIVEX_DEMO_TOOLS_PATH", "NIVEX_DEMO_TOOLS_MD5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszMode);
    const std::string target = s_pDir->Path() + "/modes/" + c.pszMode + ".bin";
    ToolResult result = RunTool(
        {"--root", s_strRoot, "download", "--json", "--mode", c.pszMode, Url(c.pszPathKey), target},
        120);
    ASSERT_EQ(result.nStatus, 0) << result.strErr;
    std::vector<Json::Value> downloads = JsonLines(result);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0]["server"].asString(), Server("GOOD"));
    EXPECT_EQ(downloads[0]["md5"].asString(), s_mapEnv[c.pszMd5Key]);
    EXPECT_EQ(downloads[0]["exit_status"].asInt(), 0);
    EXPECT_EQ(FileMd5(target), s_mapEnv[c.pszMd5Key]);
  }
  // No staging or partial file is left beside the targets.
  EXPECT_EQ(RunShell("ls -A " + s_pDir->Path() + "/modes").strOut,
            "max-speed.bin\nmemory.bin\nrange.bin\nresume.bin\n");
}

TEST_F(NivexctlDemoServers, CacheProxyOptionTakesTheRedirectRoute) {
  // The redirect-info answer sends the download to mirror/agent.bin, over the server list.
  const std::string target = s_pDir->Path() + "/redirect/agent.bin";
  ToolResult result = RunTool({"--root", s_strRoot, "download", "--json", "--cache-proxy",
                               Url("NIVEX_DEMO_TOOLS_PATH"), target});
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  std::vector<Json::Value> downloads = JsonLines(result);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["route"].asString(), "redirect URL");
  EXPECT_EQ(downloads[0]["route_code"].asInt(), 1);
  EXPECT_EQ(downloads[0]["delivered_url"].asString(),
            "http://" + Server("GOOD") + s_mapEnv["NIVEX_DEMO_REDIRECT_PATH"]);
  EXPECT_EQ(FileMd5(target), s_mapEnv["NIVEX_DEMO_PACKAGE_MD5"]);
}

TEST_F(NivexctlDemoServers, FileThatNoServerHasIsNotWritten) {
  const std::string target = s_pDir->Path() + "/missing/agent.bin";
  ToolResult result = RunTool(
      {"--root", s_strRoot, "download", Url("NIVEX_DEMO_PACKAGE_PATH") + ".absent", target});
  // Two servers answered 404, one not at all: the HTTP errors tell most.
  EXPECT_EQ(result.nStatus, 5);
  EXPECT_NE(result.strErr.find("no server delivered a verified copy (3 failed attempts: "),
            std::string::npos)
      << result.strErr;
  EXPECT_NE(RunShell("test -e " + s_pDir->Path() + "/missing").nStatus, 0);
}

TEST_F(NivexctlCommandLine, FailedDownloadWritesNothing) {
  // An existing target keeps its content; a missing directory is not left behind.
  const std::string existing = m_dir.Write("keep/agent.bin", "old content");
  const std::vector<std::string> targets = {existing, m_dir.Path() + "/new/sub/agent.bin"};
  for (const auto& mode : {"memory", "range", "max-speed"}) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(mode) + " " + target);
      ToolResult result =
          RunTool(Expand({"--root", "{root}", "download", "--mode", mode, "--timeout", "5000",
                          "--json", "http://updates.example/pkg/agent.bin", target}));
      EXPECT_EQ(result.nStatus, 4);
      EXPECT_NE(
          result.strErr.find("download: no server delivered a verified copy (2 failed attempts"),
          std::string::npos)
          << result.strErr;
      Json::Value download = OneJson(result);
      EXPECT_FALSE(download["ok"].asBool());
      EXPECT_EQ(download["kind"].asString(), "no_server_reachable");
      EXPECT_EQ(download["exit_status"].asInt(), 4);
      EXPECT_TRUE(download["server"].isNull());
      ASSERT_EQ(download["failed_attempts"].size(), 2u);
      EXPECT_EQ(download["failed_attempts"][0]["server"].asString(), "127.0.0.1:1");
      EXPECT_EQ(download["failed_attempts"][1]["server"].asString(), "127.0.0.1:9");
    }
    EXPECT_EQ(TempDir::Read(existing), "old content");
    struct stat st;
    EXPECT_NE(stat((m_dir.Path() + "/new").c_str(), &st), 0) << "a directory was left behind";
    ToolResult listing = RunShell("ls -A " + m_dir.Path() + "/keep");
    EXPECT_EQ(listing.strOut, "agent.bin\n");
  }
}

TEST_F(NivexctlTransfer, DashAsFileWritesTheVerifiedContentToStandardOutput) {
  const std::string tmp = m_dir.Path() + "/tmp";
  ASSERT_EQ(RunShell("mkdir " + tmp).nStatus, 0);
  for (const char* mode : {"memory", "range", "max-speed"}) {
    SCOPED_TRACE(mode);
    ToolResult result =
        RunShell("TMPDIR=" + tmp + " " NIVEXCTL_PATH " --root " + m_root + " download --mode " +
                 mode + " " + ListUrl("/pkg/good.bin") + " -");
    ASSERT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_EQ(result.strOut, m_strContent);  // the content alone, byte for byte
    EXPECT_NE(result.strErr.find("  into standard output"), std::string::npos) << result.strErr;
    EXPECT_NE(result.strErr.find("(verified)"), std::string::npos) << result.strErr;
    EXPECT_EQ(RunShell("ls -A " + tmp).strOut, "") << "a temporary file was left";
  }
  // A content that fails its check writes nothing there.
  ToolResult lying = RunShell("TMPDIR=" + tmp + " " NIVEXCTL_PATH " --root " + m_root +
                              " download " + ListUrl("/pkg/lying.bin") + " -");
  EXPECT_EQ(lying.nStatus, 6);
  EXPECT_EQ(lying.strOut, "");
  EXPECT_EQ(RunShell("ls -A " + tmp).strOut, "");
}

}  // namespace
}  // namespace nivextest
