// nivexctl against an in-process HTTP server on 127.0.0.1 (tests/rig): the kind of each
// failure and its exit status, '-' as FILE, and the User-Agent the requests carry.
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "ToolRunner.h"
#include "rig/HttpTestServer.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

class NivexctlTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.IsRunning());
    m_root = m_dir.Path() + "/root";
    m_dir.Write("root/globalcfg/domaincfg.ini",
                "https_enable=false\ndisable_default_domain=true\nupdate_srv_domain=127.0.0.1:" +
                    std::to_string(m_server.Port()) + "\n");
    m_server.AddFileWithMd5("/pkg/good.bin", m_strContent);
    m_server.AddFileWithMd5("/pkg/lying.bin", m_strContent, false);
    m_server.AddFile("/pkg/lonely.bin", m_strContent);  // no .md5 companion
    Behaviour broken;
    broken.nStatus = 500;
    m_server.SetBehaviour("/pkg/broken.bin", broken);
  }

  std::vector<std::string> Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--root", m_root});
    return args;
  }
  // The URL as the agent writes it: its host is replaced by the server list.
  static std::string ListUrl(const std::string& path) { return "http://updates.example" + path; }

  CHttpTestServer m_server;
  TempDir m_dir;
  std::string m_root;
  const std::string m_strContent = std::string(200000, 'c') + "end";
};

TEST_F(NivexctlTransfer, EachKindOfFailureHasItsExitStatus) {
  struct KindCase {
    const char* pszWhat;
    std::vector<std::string> vecArgs;
    int nStatus;
    const char* pszKind;
    std::vector<std::string> vecReason;  // parts of the one-line reason
  };
  const std::string own = m_server.Url("/pkg/lonely.bin");
  const std::vector<KindCase> cases = {
      {"content that fails its check",
       {"download", ListUrl("/pkg/lying.bin"), "{dir}/a"},
       6,
       "md5_mismatch",
       {"content does not match its .md5 companion"}},
      {"the same, ranged",
       {"download", "--mode", "range", ListUrl("/pkg/lying.bin"), "{dir}/a"},
       6,
       "md5_mismatch",
       {"does not match"}},
      {"a missing companion",
       {"download", ListUrl("/pkg/lonely.bin"), "{dir}/a"},
       7,
       "md5_missing",
       {"its .md5 companion is missing (HTTP 404)", "; --no-md5 downloads without verification"}},
      {"the same, ranged",
       {"download", "--mode", "range", ListUrl("/pkg/lonely.bin"), "{dir}/a"},
       7,
       "md5_missing",
       {"companion is missing", "--no-md5"}},
      {"the same, on the URL's own host",
       {"download", "--no-server-list", own, "{dir}/a"},
       7,
       "md5_missing",
       {"failed: its .md5 companion is missing", "--no-md5"}},
      {"a missing file",
       {"download", ListUrl("/pkg/none.bin"), "{dir}/a"},
       5,
       "http_error",
       {"answered HTTP 404"}},
      {"a server error",
       {"download", ListUrl("/pkg/broken.bin"), "{dir}/a"},
       5,
       "http_error",
       {"answered HTTP 500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    std::vector<std::string> args = c.vecArgs;
    for (auto& arg : args) {
      if (arg == "{dir}/a") arg = m_dir.Path() + "/out/a.bin";
    }
    args.insert(args.begin() + 1, {"--json", "-q"});
    ToolResult result = RunTool(Tool(args));
    EXPECT_EQ(result.nStatus, c.nStatus) << result.strErr;
    for (const auto& part : c.vecReason) {
      EXPECT_NE(result.strErr.find(part), std::string::npos) << part << "\n" << result.strErr;
    }
    std::vector<Json::Value> values;
    std::string error;
    ASSERT_TRUE(ParseJsonLines(result.strOut, values, error)) << error;
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0]["kind"].asString(), c.pszKind);
    EXPECT_EQ(values[0]["exit_status"].asInt(), c.nStatus);
    EXPECT_NE(RunShell("test -e " + m_dir.Path() + "/out/a.bin").nStatus, 0) << "a file was left";
  }

  // get tells the same kinds, and --no-md5 is the way past a missing companion.
  ToolResult missing = RunTool(Tool({"get", ListUrl("/pkg/lonely.bin")}));
  EXPECT_EQ(missing.nStatus, 7) << missing.strErr;
  EXPECT_NE(missing.strErr.find("--no-md5 fetches without verification"), std::string::npos);
  ToolResult unchecked = RunTool(Tool({"get", "--no-md5", ListUrl("/pkg/lonely.bin")}));
  EXPECT_EQ(unchecked.nStatus, 0) << unchecked.strErr;
  EXPECT_EQ(unchecked.strOut, m_strContent);
  EXPECT_EQ(RunTool(Tool({"get", ListUrl("/pkg/lying.bin")})).nStatus, 6);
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

// "post URL @-" sends standard input as the body, "upload URL -" uploads it as the file
// "stdin" (kept in a private directory under $TMPDIR meanwhile, removed afterwards).
TEST_F(NivexctlTransfer, DashReadsStandardInputForPostAndUpload) {
  m_server.OnPost("/api/in", [](const RecordedRequest&) {
    RigResponse response;
    response.strBody = "taken";
    return response;
  });
  const std::string tmp = m_dir.Path() + "/tmp";
  ASSERT_EQ(RunShell("mkdir " + tmp).nStatus, 0);
  const std::string body = "line one\nline two \x01\x02 end";
  m_dir.Write("body.bin", body);
  const std::string tool = "TMPDIR=" + tmp + " " NIVEXCTL_PATH " --root " + m_root + " ";
  for (const char* command : {"post", "upload"}) {
    SCOPED_TRACE(command);
    m_server.ClearRequests();
    const std::string arg = std::string(command) == "post" ? "@-" : "-";
    ToolResult result = RunShell(tool + command + " " + ListUrl("/api/in") + " " + arg + " < " +
                                 m_dir.Path() + "/body.bin");
    ASSERT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_EQ(result.strOut, "taken");
    const auto requests = m_server.RequestsTo("/api/in");
    ASSERT_EQ(requests.size(), 1u);
    if (std::string(command) == "post") {
      EXPECT_EQ(requests[0].strBody, body);
    } else {
      ASSERT_EQ(requests[0].vecParts.size(), 1u);
      EXPECT_EQ(requests[0].vecParts[0].strFileName, "stdin");
      EXPECT_EQ(requests[0].vecParts[0].strContent, body);
    }
    EXPECT_EQ(RunShell("ls -A " + tmp).strOut, "") << "a temporary file was left";
  }
}

// A failure says its cause in words beside libcurl's code.
TEST_F(NivexctlTransfer, FailuresSayTheCauseInWords) {
  Behaviour silent;
  silent.nStallMs = 8000;
  m_server.SetBehaviour("/pkg/silent.bin", silent);
  ToolResult timedOut = RunTool(
      Tool({"get", "--no-server-list", "--timeout", "1500", m_server.Url("/pkg/silent.bin")}));
  EXPECT_EQ(timedOut.nStatus, 4) << timedOut.strErr;
  // How long the attempt took, as the reason says: "failed: timed out after 1.5 s (curl code 28)".
  const std::string words = "failed: timed out after ";
  const size_t at = timedOut.strErr.find(words);
  ASSERT_NE(at, std::string::npos) << timedOut.strErr;
  size_t used = 0;
  const double seconds = std::stod(timedOut.strErr.substr(at + words.size()), &used);
  EXPECT_EQ(timedOut.strErr.substr(at + words.size() + used), " s (curl code 28)\n")
      << timedOut.strErr;
  EXPECT_GE(seconds, 1.4);
  EXPECT_LT(seconds, 8.0);
  CRefusedPort refused;
  ToolResult notConnected = RunTool(Tool({"get", "--no-server-list", refused.Url("/x")}));
  EXPECT_EQ(notConnected.nStatus, 4) << notConnected.strErr;
  EXPECT_NE(notConnected.strErr.find("failed: could not connect (curl code 7)\n"),
            std::string::npos)
      << notConnected.strErr;
}

// A reader that goes away ends the tool by SIGPIPE, as it ends any filter, but only once the
// download has finished its work: the file is whole, and nothing hidden is left beside it or in
// the temporary directory. (The reader here is gone before the tool starts, so every write of
// the tool meets a pipe without reader.)
TEST_F(NivexctlTransfer, BrokenOutputEndsTheToolOnlyAfterItCleanedUp) {
  const std::string out = m_dir.Path() + "/pipe";
  const std::string tmp = m_dir.Path() + "/pipe-tmp";
  ASSERT_EQ(RunShell("mkdir " + out + " " + tmp).nStatus, 0);
  const std::string tool = std::string(NIVEXCTL_PATH) + " --root " + m_root + " download ";
  // The test process ignores SIGPIPE (its servers do), which children inherit: the shell gets
  // it back at its default, or ignored on purpose.
  auto piped = [](const std::string& command, const std::string& redirect, bool ignorePipe) {
    return RunShell(
        std::string(ignorePipe ? "env --ignore-signal=PIPE" : "env --default-signal=PIPE") +
        " bash -c '(sleep 0.2; exec " + command + ") " + redirect +
        " | true; exit ${PIPESTATUS[0]}'");
  };
  for (const char* mode : {"memory", "range", "resume"}) {
    SCOPED_TRACE(mode);
    // The story goes to standard error.
    ToolResult story = piped(
        tool + "--mode " + mode + " " + ListUrl("/pkg/good.bin") + " " + out + "/" + mode + ".bin",
        "2>&1", false);
    EXPECT_EQ(story.nStatus, 141) << story.strErr;
    EXPECT_EQ(TempDir::Read(out + "/" + mode + ".bin"), m_strContent);
  }
  EXPECT_EQ(RunShell("ls -A " + out).strOut, "memory.bin\nrange.bin\nresume.bin\n");
  // The content to standard output.
  ToolResult copy = piped("env TMPDIR=" + tmp + " " + tool + ListUrl("/pkg/good.bin") + " -",
                          "2>/dev/null", false);
  EXPECT_EQ(copy.nStatus, 141) << copy.strErr;
  EXPECT_EQ(RunShell("ls -A " + tmp).strOut, "") << "a temporary file was left";
  // Inherited as ignored, SIGPIPE stays ignored: the tool reports its output error instead.
  ToolResult ignored = piped("env TMPDIR=" + tmp + " " + tool + ListUrl("/pkg/good.bin") + " -",
                             "2>/dev/null", true);
  EXPECT_EQ(ignored.nStatus, 23) << ignored.strErr;
  EXPECT_EQ(RunShell("ls -A " + tmp).strOut, "");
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

TEST_F(NivexctlTransfer, RequestsCarryTheLibraryUserAgentUnlessTheCallerGivesOne) {
  struct AgentCase {
    const char* pszWhat;
    std::vector<std::string> vecArgs;
    const char* pszAgent;
  };
  const std::vector<AgentCase> cases = {
      {"the library's own",
       {"get", "--no-md5", ListUrl("/pkg/good.bin")},
       "nivexCommon/" NIVEX_VERSION},
      {"the caller's",
       {"get", "--no-md5", "--header", "User-Agent: probe/2", ListUrl("/pkg/good.bin")},
       "probe/2"},
      {"a download",
       {"download", ListUrl("/pkg/good.bin"), m_dir.Path() + "/ua.bin"},
       "nivexCommon/" NIVEX_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    m_server.ClearRequests();
    ToolResult result = RunTool(Tool(c.vecArgs));
    ASSERT_EQ(result.nStatus, 0) << result.strErr;
    const auto requests = m_server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {  // the content and its companion alike
      EXPECT_EQ(request.Header("User-Agent"), c.pszAgent) << request.strPath;
      EXPECT_EQ(request.HeaderCount("User-Agent"), 1u) << request.strPath;
    }
  }
}

}  // namespace
}  // namespace nivextest
