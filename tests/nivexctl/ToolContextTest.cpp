// What every command shares: the output modes (--quiet, --verbose, --json as one object, valid
// whatever the text holds), the one-line failure report, and the library's records in a log
// file.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <regex>
#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

// --json prints one JSON object on standard output whatever happens, with the kind of the
// failure and the exit status; the one-line reason stays on standard error.
TEST_F(NivexctlCommandLine, JsonIsOneObjectAlsoOnFailure) {
  struct JsonCase {
    const char* pszWhat;
    std::vector<std::string> vecArgs;
    int nStatus;
    const char* pszKind;
  };
  const std::vector<JsonCase> cases = {
      {"download from dead servers",
       {"--root", "{root}", "download", "--json", "http://h/f", "{dir}/f"},
       4,
       "no_server_reachable"},
      {"no identity", {"--root", "{root}", "uuid", "--json"}, 1, "failed"},
      {"stack of no process", {"stack", "4194303", "--json"}, 1, "failed"},
      {"monitor of no process", {"monitor", "--watch", "4194303", "--json"}, 1, "failed"},
      {"log file that cannot be opened",
       {"--log-file", "{dir}/no/log", "config", "--json"},
       3,
       "local_file"},
      {"bad URL", {"download", "--json", "ftp://h/f", "{dir}/f"}, 2, "usage"},
      {"'-' with --json", {"download", "http://h/f", "-", "--json"}, 2, "usage"},
      {"unknown option", {"config", "--json", "--fast"}, 2, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ToolResult result = RunTool(Expand(c.vecArgs));
    EXPECT_EQ(result.nStatus, c.nStatus) << result.strErr;
    Json::Value out = OneJson(result);
    EXPECT_FALSE(out["ok"].asBool());
    EXPECT_EQ(out["kind"].asString(), c.pszKind);
    EXPECT_EQ(out["exit_status"].asInt(), c.nStatus);
    EXPECT_FALSE(out["error"].asString().empty());
    EXPECT_EQ(result.strErr.find("nivexctl: "), 0u) << result.strErr;
  }

  // Several downloads: still one object, the failed one's members with every download tried.
  ToolResult two = RunTool(Expand({"--root", "{root}", "download", "--json", "http://h/f",
                                   "{dir}/f", "http://h/g", "{dir}/g"}));
  EXPECT_EQ(two.nStatus, 4);
  Json::Value out = OneJson(two);
  EXPECT_EQ(out["url"].asString(), "http://h/f");
  ASSERT_EQ(out["downloads"].size(), 1u);  // the first failure stops the run
  EXPECT_EQ(out["downloads"][0]["kind"].asString(), "no_server_reachable");
  EXPECT_EQ(out["failed_attempts"][0]["kind"].asString(), "no_server_reachable");
}

// Messages and progress go to standard error, never to standard output; -q keeps only the
// failure, -v adds the library's records.
TEST_F(NivexctlCommandLine, QuietVerboseAndTheStoryOnStandardError) {
  struct StoryCase {
    const char* pszWhat;
    std::vector<std::string> vecOptions;
    std::vector<const char*> vecSeen;     // parts of standard error
    std::vector<const char*> vecNotSeen;  // not on standard error
    size_t nErrLines;                     // 0 = any number
  };
  const std::vector<StoryCase> cases = {
      {"default",
       {},
       {"Downloading http://h/f\n", "  x  127.0.0.1:1  could not connect (curl code 7)",
        "\nnivexctl: download: "},
       {"[tid "},
       0},
      {"quiet", {"-q"}, {"nivexctl: download: no server delivered"}, {"Downloading"}, 1},
      {"verbose", {"-v"}, {"Downloading", "[4] [tid ", "nivexctl: download: "}, {}, 0},
      {"verbose, but a log level of its own",
       {"-v", "--log-level", "error"},
       {"Downloading"},
       {"[4] [tid "},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    std::vector<std::string> args = {"--root", "{root}"};
    args.insert(args.end(), c.vecOptions.begin(), c.vecOptions.end());
    for (const char* word : {"download", "http://h/f", "{dir}/f"}) args.push_back(word);
    ToolResult result = RunTool(Expand(args));
    EXPECT_EQ(result.nStatus, 4);
    EXPECT_EQ(result.strOut, "");
    for (const char* part : c.vecSeen)
      EXPECT_NE(result.strErr.find(part), std::string::npos) << part;
    for (const char* part : c.vecNotSeen)
      EXPECT_EQ(result.strErr.find(part), std::string::npos) << part;
    if (c.nErrLines > 0) {
      EXPECT_EQ(static_cast<size_t>(std::count(result.strErr.begin(), result.strErr.end(), '\n')),
                c.nErrLines)
          << result.strErr;
    }
  }
}

TEST_F(NivexctlCommandLine, LogFileReceivesLibraryRecords) {
  const std::string log = m_dir.Path() + "/nivexctl.log";
  ToolResult result =
      RunTool(Expand({"--root", "{root}", "--log-file", log, "--log-level", "6", "download",
                      "--timeout", "5000", "http://updates.example/pkg/agent.bin", "{dir}/a.bin"}));
  EXPECT_EQ(result.nStatus, 4);
  std::string text = TempDir::Read(log);
  EXPECT_NE(text.find("127.0.0.1:1"), std::string::npos) << text;
  // Library records went to the file, not to standard error: only the story and the reason.
  EXPECT_EQ(result.strErr.find("[tid "), std::string::npos) << result.strErr;
  EXPECT_NE(result.strErr.find("nivexctl: download: no server delivered"), std::string::npos)
      << result.strErr;
}

// Every object the tool prints is valid JSON, also when what it reports holds bytes that are
// not UTF-8: a file name, a bad command line's word, a server's redirect path. Such bytes are
// shown as \xHH, as log lines show them.
TEST_F(NivexctlHostileText, JsonIsValidWhateverTheTextHolds) {
  const std::string name = m_dir.File("a\xff\xfe\".bin");
  const ToolResult saved =
      RunTool(Tool({"download", "--json", "http://updates.example/pkg/good.bin", name}));
  ASSERT_EQ(saved.nStatus, 0) << saved.strErr;
  EXPECT_TRUE(PythonReadsEveryLine(saved.strOut)) << saved.strOut;
  EXPECT_NE(saved.strOut.find("a\\\\xff\\\\xfe\\\".bin"), std::string::npos) << saved.strOut;

  const ToolResult usage = RunTool(Tool({"download", "--json", "ftp://h/\xc3\x28", name}));
  EXPECT_EQ(usage.nStatus, 2);
  EXPECT_TRUE(PythonReadsEveryLine(usage.strOut)) << usage.strOut;

  // The redirect-info answer names a path that is not UTF-8; the redirect fails (the server has
  // no such file) and the attempt on it is listed before the direct route delivers.
  m_server.OnPost("/file_policy/file", [](const RecordedRequest&) {
    RigResponse answer;
    answer.strBody = "{\"code\":1,\"redirectPath\":\"b/\xff\xfe.bin\"}";
    return answer;
  });
  const ToolResult redirected =
      RunTool(Tool({"download", "--json", "--cache-proxy", "http://updates.example/pkg/good.bin",
                    m_dir.File("r.bin")}));
  ASSERT_EQ(redirected.nStatus, 0) << redirected.strErr;
  EXPECT_TRUE(PythonReadsEveryLine(redirected.strOut)) << redirected.strOut;
  EXPECT_NE(redirected.strOut.find("/b/\\\\xff\\\\xfe.bin"), std::string::npos)
      << redirected.strOut;
}

}  // namespace
}  // namespace nivextest
