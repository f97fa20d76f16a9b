// What the tool makes of failed attempts: the kind of each failure and its exit status, its
// cause in words beside libcurl's code, and the note that names the server list that replaced the
// URL's host and where the list came from.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

// The first failure over the server list says that the URL's host was replaced, by which
// servers from where, and which flags avoid it.
TEST_F(NivexctlCommandLine, FirstFailureNamesTheServerListAndItsSource) {
  // Only the built-in defaults, reached through a SOCKS5 proxy that refuses at once, so that no
  // name of them is ever looked up.
  const std::string defaultsRoot = m_dir.Path() + "/defaults";
  m_dir.Write("defaults/globalcfg/domaincfg.ini",
              "https_enable=false\nsock5_proxy_host=127.0.0.1\nsock5_proxy_port=1\n");
  const std::string flags =
      "; --no-server-list sends to updates.example itself, --root DIR reads another "
      "installation's domaincfg.ini";
  struct SourceCase {
    const char* pszWhat;
    std::vector<std::string> vecArgs;
    std::string strNote;
  };
  const std::vector<SourceCase> cases = {
      {"servers of domaincfg.ini",
       {"--root", m_root, "-q", "download", "http://updates.example/a.bin", "{dir}/a.bin"},
       "the URL's host updates.example was replaced by the servers of " + m_root +
           "/globalcfg/domaincfg.ini" + flags},
      {"the same for get",
       {"--root", m_root, "get", "http://updates.example/a.bin"},
       "the URL's host updates.example was replaced by the servers of " + m_root +
           "/globalcfg/domaincfg.ini" + flags},
      {"built-in defaults",
       {"--root", defaultsRoot, "-q", "download", "http://updates.example/a.bin", "{dir}/a.bin"},
       "the URL's host updates.example was replaced by the built-in default servers (" +
           defaultsRoot + "/globalcfg/domaincfg.ini names none)" + flags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ToolResult result = RunTool(Expand(c.vecArgs));
    EXPECT_EQ(result.nStatus, 4);
    EXPECT_NE(result.strErr.find(c.strNote + "\n"), std::string::npos) << result.strErr;
  }
  // Without the server list there is nothing to explain.
  ToolResult own =
      RunTool(Expand({"--root", m_root, "get", "--no-server-list", "http://127.0.0.1:1/a"}));
  EXPECT_EQ(own.strErr.find("replaced"), std::string::npos) << own.strErr;
}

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

}  // namespace
}  // namespace nivextest
