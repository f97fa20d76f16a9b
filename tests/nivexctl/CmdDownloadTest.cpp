// nivexctl against the demo's servers (scripts/demo-servers.sh): a dead server, a mirror with
// a damaged copy, a good server and a SOCKS5 proxy, all on 127.0.0.1. The servers are started
// once for the suite and stopped at its end.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

class NivexctlDemoServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = std::make_unique<TempDir>();
    ToolResult started = RunShell("bash " NIVEX_SOURCE_DIR "/scripts/demo-servers.sh start " +
                                  s_pDir->Path() + "/servers");
    s_strStartError = started.nStatus == 0 ? "" : "demo-servers.sh start: " + started.strErr;
    std::ifstream in(s_pDir->Path() + "/servers/servers.env");
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) s_mapEnv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    s_strRoot = s_pDir->Path() + "/root";
    s_pDir->Write("root/globalcfg/domaincfg.ini",
                  "https_enable=false\n"
                  "disable_default_domain=true\n"
                  "update_srv_domain=" +
                      Server("DEAD") + "|" + Server("LYING") + "|" + Server("GOOD") +
                      "\n"
                      "sock5_proxy_host=127.0.0.1\n"
                      "sock5_proxy_port=" +
                      s_mapEnv["NIVEX_DEMO_SOCKS_PORT"] + "\n");
  }
  static void TearDownTestSuite() {
    RunShell("bash " NIVEX_SOURCE_DIR "/scripts/demo-servers.sh stop " + s_pDir->Path() +
             "/servers");
    s_pDir.reset();
    s_mapEnv.clear();
  }
  void SetUp() override { ASSERT_EQ(s_strStartError, ""); }

  static std::string Server(const std::string& role) {
    return "127.0.0.1:" + s_mapEnv["NIVEX_DEMO_" + role + "_PORT"];
  }
  static std::string Url(const std::string& pathKey) {
    return "http://updates.nivex.example" + s_mapEnv[pathKey];
  }
  static std::vector<Json::Value> JsonLines(const ToolResult& result) {
    std::vector<Json::Value> values;
    std::string error;
    EXPECT_TRUE(ParseJsonLines(result.strOut, values, error)) << error;
    return values;
  }
  static std::string FileMd5(const std::string& path) {
    ToolResult sum = RunShell("md5sum '" + path + "' | cut -d' ' -f1");
    return sum.strOut.empty() ? "" : sum.strOut.substr(0, sum.strOut.size() - 1);
  }

  static std::unique_ptr<TempDir> s_pDir;
  static std::map<std::string, std::string> s_mapEnv;
  static std::string s_strRoot;
  static std::string s_strStartError;
};

std::unique_ptr<TempDir> NivexctlDemoServers::s_pDir;
std::map<std::string, std::string> NivexctlDemoServers::s_mapEnv;
std::string NivexctlDemoServers::s_strRoot;
std::string NivexctlDemoServers::s_strStartError;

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

TEST_F(NivexctlDemoServers, BufferTransfersPrintTheAnswer) {
  const std::string body = s_pDir->Write("body.json", "{\"event\":\"demo\"}");
  struct TransferCase {
    const char* pszWhat;
    std::vector<std::string> vecArgs;
    std::string strAnswer;
  };
  const std::vector<TransferCase> cases = {
      {"get of the .md5 companion",
       {"get", "--no-md5", Url("NIVEX_DEMO_PACKAGE_PATH") + ".md5"},
       s_mapEnv["NIVEX_DEMO_PACKAGE_MD5"] + "\n"},
      {"post of a body",
       {"post", Url("NIVEX_DEMO_POST_PATH"), "{\"a\":1}"},
       "{\"status\":\"received\"}\n"},
      {"post of a body file",
       {"post", Url("NIVEX_DEMO_POST_PATH"), "@" + body},
       "{\"status\":\"received\"}\n"},
      {"upload", {"upload", Url("NIVEX_DEMO_POST_PATH"), body}, "{\"status\":\"received\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    std::vector<std::string> args = {"--root", s_strRoot};
    args.insert(args.end(), c.vecArgs.begin(), c.vecArgs.end());
    ToolResult result = RunTool(args);
    EXPECT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_EQ(result.strOut, c.strAnswer);
  }
}

TEST_F(NivexctlDemoServers, StoryAndProgressOnStandardErrorOnly) {
  const std::string url = Url("NIVEX_DEMO_BIG_PATH");
  // Not a terminal: the story on standard error, without any progress drawing, and nothing on
  // standard output.
  ToolResult piped = RunTool({"--root", s_strRoot, "download", "--mode", "range", url,
                              s_pDir->Path() + "/story/piped.bin"},
                             120);
  ASSERT_EQ(piped.nStatus, 0) << piped.strErr;
  EXPECT_EQ(piped.strOut, "");
  EXPECT_NE(piped.strErr.find("  x  " + Server("DEAD") + "  "), std::string::npos) << piped.strErr;
  EXPECT_NE(piped.strErr.find("  x  " + Server("LYING") + "  answered HTTP 404"), std::string::npos)
      << piped.strErr;
  EXPECT_NE(piped.strErr.find("  ok " + Server("GOOD") + " delivered 3.0 MiB"), std::string::npos)
      << piped.strErr;
  EXPECT_NE(piped.strErr.find("  MD5: " + s_mapEnv["NIVEX_DEMO_BIG_MD5"] + " (verified)"),
            std::string::npos)
      << piped.strErr;
  EXPECT_EQ(piped.strErr.find('\r'), std::string::npos) << piped.strErr;

  // Standard error a terminal (a pseudo-terminal from script(1)), standard output the file: a
  // transfer of a few seconds draws its progress on the terminal, and the content on standard
  // output stays the content alone.
  const std::string out = s_pDir->Path() + "/story/terminal.bin";
  ToolResult onTerminal =
      RunShell("TERM=xterm script -qec \"" NIVEXCTL_PATH " --root " + s_strRoot +
                   " download --mode range " + url + " - >" + out + "\" /dev/null",
               120);
  ASSERT_EQ(onTerminal.nStatus, 0) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find("\r  receiving ["), std::string::npos) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find("\x1b[K"), std::string::npos) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find("iB/s  "), std::string::npos) << onTerminal.strOut;
  // The ranged total is known: percent, the bytes of the size and the time left.
  EXPECT_NE(onTerminal.strOut.find("%  "), std::string::npos) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find(" of 3.0 MiB  "), std::string::npos) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find("s left"), std::string::npos) << onTerminal.strOut;
  EXPECT_EQ(FileMd5(out), s_mapEnv["NIVEX_DEMO_BIG_MD5"]);
  // A dumb terminal gets the line redrawn with carriage returns and spaces, no escape codes.
  ToolResult dumb = RunShell("TERM=dumb script -qec \"" NIVEXCTL_PATH " --root " + s_strRoot +
                                 " download --mode range " + url + " - >" + out + "\" /dev/null",
                             120);
  ASSERT_EQ(dumb.nStatus, 0) << dumb.strOut;
  EXPECT_NE(dumb.strOut.find("\r  receiving ["), std::string::npos) << dumb.strOut;
  EXPECT_EQ(dumb.strOut.find('\x1b'), std::string::npos) << dumb.strOut;
  EXPECT_EQ(FileMd5(out), s_mapEnv["NIVEX_DEMO_BIG_MD5"]);
  // -q draws nothing.
  ToolResult quiet = RunShell("script -qec \"" NIVEXCTL_PATH " -q --root " + s_strRoot +
                                  " download --mode range " + url + " - >" + out + "\" /dev/null",
                              120);
  ASSERT_EQ(quiet.nStatus, 0) << quiet.strOut;
  EXPECT_EQ(quiet.strOut, "");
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

}  // namespace
}  // namespace nivextest
