// nivexctl's command line: good and bad command lines with their exit status and output, and
// the JSON the commands print for scripts. Nothing here needs a server: transfers go to
// 127.0.0.1:1 and 127.0.0.1:9, where nothing listens.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

class NivexctlCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_root = m_dir.Path() + "/root";
    // One dead server, a proxy-free file, and the default domains kept out.
    m_dir.Write("root/globalcfg/domaincfg.ini",
                "https_enable=false\n"
                "disable_default_domain=true\n"
                "update_srv_domain=127.0.0.1:1|127.0.0.1:9\n"
                "jsrv_srv_domain=tcp1.example:443\n");
  }

  // Replaces "{root}" and "{dir}" in the arguments.
  std::vector<std::string> Expand(std::vector<std::string> args) const {
    for (auto& arg : args) {
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{root}", m_root}, {"{dir}", m_dir.Path()}}) {
        size_t pos;
        while ((pos = arg.find(key)) != std::string::npos) arg.replace(pos, key.size(), value);
      }
    }
    return args;
  }

  static Json::Value OneJson(const ToolResult& result) {
    std::vector<Json::Value> values;
    std::string error;
    EXPECT_TRUE(ParseJsonLines(result.strOut, values, error)) << error;
    EXPECT_EQ(values.size(), 1u) << result.strOut;
    return values.empty() ? Json::Value() : values[0];
  }

  TempDir m_dir;
  std::string m_root;
};

struct CommandCase {
  const char* pszWhat;
  std::vector<std::string> vecArgs;
  int nStatus;
  const char* pszOut;  // part of standard output ("" = anything)
  const char* pszErr;  // part of standard error ("" = anything)
};

TEST_F(NivexctlCommandLine, ExitStatusAndMessages) {
  const std::vector<CommandCase> cases = {
      // Help.
      {"general help", {"--help"}, 0, "Commands:", ""},
      {"help of a command", {"help", "download"}, 0, "usage: nivexctl download URL FILE", ""},
      {"--help after a command", {"download", "--help"}, 0, "--mode MODE", ""},
      {"-h", {"monitor", "-h"}, 0, "--watch PID", ""},
      {"help lists the exit statuses",
       {"--help"},
       0,
       "23   standard output could not be written",
       ""},
      {"command help lists them too",
       {"get", "--help"},
       0,
       "7    content arrived but its .md5",
       ""},
      {"version",
       {"--version"},
       0,
       "libnivexCommon " NIVEX_VERSION " (built against " NIVEX_VERSION ")\nlibcurl ",
       ""},
      {"version after a command", {"config", "--version"}, 0, "\nOpenSSL ", ""},
      // No or unknown command.
      {"nothing", {}, 2, "", "no command given"},
      {"unknown command", {"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
      {"help of an unknown command", {"help", "frobnicate"}, 2, "", "unknown command"},
      // Positional arguments.
      {"download without URL", {"download"}, 2, "", "usage: nivexctl download"},
      {"download without FILE", {"download", "http://h/f"}, 2, "", "missing argument"},
      {"second URL without FILE",
       {"download", "http://h/f", "{dir}/f", "http://h/g"},
       2,
       "",
       "'http://h/g' has no FILE"},
      {"URL without scheme", {"download", "h/f", "{dir}/f"}, 2, "", "must start with http://"},
      {"URL of another scheme", {"download", "ftp://h/f", "{dir}/f"}, 2, "", "must start with"},
      {"URL without host", {"download", "http:///f", "{dir}/f"}, 2, "", "name a host"},
      {"get without URL", {"get"}, 2, "", "missing argument"},
      {"post without body", {"post", "http://h/x"}, 2, "", "usage: nivexctl post"},
      {"upload without file", {"upload", "http://h/x"}, 2, "", "missing argument"},
      {"config with an argument", {"config", "extra"}, 2, "", "unexpected argument 'extra'"},
      {"uuid with an argument", {"uuid", "x"}, 2, "", "unexpected argument"},
      {"identity without action", {"identity"}, 2, "", "missing argument"},
      {"identity read", {"identity", "read"}, 2, "", "unknown identity action 'read'"},
      {"identity write without UUID", {"identity", "write"}, 2, "", "needs UUID"},
      {"stack without PID", {"stack"}, 2, "", "missing argument"},
      {"stack of a word", {"stack", "abc"}, 2, "", "PID must be a whole number"},
      {"stack of pid 0", {"stack", "0"}, 2, "", "PID must be between 1"},
      // Options.
      {"unknown option",
       {"download", "http://h/f", "{dir}/f", "--fast"},
       2,
       "",
       "unknown option --fast"},
      {"unknown mode",
       {"download", "http://h/f", "{dir}/f", "--mode", "fast"},
       2,
       "",
       "--mode must be memory, range, resume or max-speed"},
      {"mode twice",
       {"download", "http://h/f", "{dir}/f", "--mode", "range", "--mode=memory"},
       2,
       "",
       "given twice"},
      {"timeout without value",
       {"download", "http://h/f", "{dir}/f", "--timeout"},
       2,
       "",
       "--timeout needs a value"},
      {"timeout of a word",
       {"download", "http://h/f", "{dir}/f", "--timeout", "soon"},
       2,
       "",
       "must be a whole number"},
      {"timeout zero",
       {"download", "http://h/f", "{dir}/f", "--timeout=0"},
       2,
       "",
       "must be between 1"},
      {"header without colon",
       {"get", "http://h/x", "--header", "NoColon"},
       2,
       "",
       "--header must read 'Name: value'"},
      {"flag with a value", {"config", "--json=yes"}, 2, "", "--json takes no value"},
      {"--json on get", {"get", "http://h/x", "--json"}, 2, "", "unknown option --json"},
      {"--no-md5 on post", {"post", "http://h/x", "b", "--no-md5"}, 2, "", "unknown option"},
      {"report period zero", {"monitor", "--seconds", "0"}, 2, "", "--seconds must be between 1"},
      {"watch without PID", {"monitor", "--watch"}, 2, "", "--watch needs a value"},
      {"watch of a word", {"monitor", "--watch", "12", "abc"}, 2, "", "--watch PID must be"},
      {"negative CPU limit", {"monitor", "--max-cpu", "-5"}, 2, "", "--max-cpu needs a value"},
      {"log level too high", {"--log-level", "9", "config"}, 2, "", "--log-level must be"},
      {"log level of a word", {"--log-level", "loud", "config"}, 2, "", "--log-level"},
      {"empty root", {"--root=", "config"}, 2, "", "--root needs a directory"},
      {"quiet and verbose", {"-q", "-v", "config"}, 2, "", "-q and -v exclude each other"},
      {"'-' for a resumable download",
       {"download", "http://h/f", "-", "--mode", "resume"},
       2,
       "",
       "--mode resume needs a FILE"},
      // Failures of the operation: status 1 and a one-line reason.
      {"no identity file", {"--root", "{root}", "uuid"}, 1, "", "no valid host identity in"},
      {"identity refused by the library",
       {"--root", "{root}", "identity", "write", "a#b"},
       1,
       "",
       "cannot write the host identity"},
      // Local files: status 3.
      {"upload of a missing file",
       {"--root", "{root}", "upload", "http://h/x", "{dir}/none"},
       3,
       "",
       "upload: cannot read {dir}/none: No such file or directory"},
      {"upload of a directory",
       {"--root", "{root}", "upload", "http://h/x", "{dir}"},
       3,
       "",
       "upload: cannot read {dir}: it is a directory"},
      {"post of a missing body file",
       {"--root", "{root}", "post", "http://h/x", "@{dir}/none"},
       3,
       "",
       "cannot read the body file {dir}/none: No such file or directory"},
      {"download onto a directory",
       {"--root", "{root}", "download", "-q", "http://h/x", "{dir}"},
       3,
       "",
       "is a directory"},
      {"stack of no process", {"stack", "4194303"}, 1, "", "no process with id 4194303"},
      {"watch of no process", {"monitor", "--watch", "4194303"}, 1, "", "no process with id"},
      {"log file in a missing directory",
       {"--log-file", "{dir}/no/such/log", "config"},
       3,
       "",
       "cannot open the log file {dir}/no/such/log: No such file or directory"},
      // No server reachable: status 4, on the server list or the URL's own host.
      {"download from dead servers",
       {"--root", "{root}", "-q", "download", "http://h/f", "{dir}/f"},
       4,
       "",
       "no server delivered a verified copy (2 failed attempts: 127.0.0.1:1 could not connect "
       "(curl code 7), 127.0.0.1:9 could not connect (curl code 7))"},
      {"get from a dead host",
       {"--root", "{root}", "get", "--no-server-list", "http://127.0.0.1:1/x"},
       4,
       "",
       "GET http://127.0.0.1:1/x failed: could not connect (curl code 7)"},
      {"post to dead servers",
       {"--root", "{root}", "post", "http://h/x", "body"},
       4,
       "",
       "127.0.0.1:9 could not connect (curl code 7)"},
      // Success.
      {"config as a table", {"--root", "{root}", "config"}, 0, "HTTP server domains", ""},
      {"stack of this process",
       {"stack", std::to_string(getpid())},
       0,
       "Kernel stacks of process",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ToolResult result = RunTool(Expand(c.vecArgs));
    EXPECT_EQ(result.nStatus, c.nStatus) << result.strErr;
    EXPECT_NE(result.strOut.find(c.pszOut), std::string::npos) << result.strOut;
    EXPECT_NE(result.strErr.find(Expand({c.pszErr})[0]), std::string::npos) << result.strErr;
    if (c.nStatus == 2) {
      // A usage error names the usage and writes nothing on standard output.
      EXPECT_NE(result.strErr.find("usage: nivexctl"), std::string::npos) << result.strErr;
      EXPECT_EQ(result.strOut, "");
    }
    if (c.nStatus != 0 && c.nStatus != 2) {
      // The reason is one line, and nothing is on standard output.
      EXPECT_EQ(result.strErr.find('\n'), result.strErr.size() - 1) << result.strErr;
      EXPECT_EQ(result.strOut, "");
    }
  }
}

TEST_F(NivexctlCommandLine, ConfigJsonShowsTheFileAndBothLists) {
  ToolResult result = RunTool(Expand({"--root", "{root}", "config", "--json"}));
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value config = OneJson(result);
  EXPECT_EQ(config["root"].asString(), m_root);
  EXPECT_EQ(config["file"]["path"].asString(), m_root + "/globalcfg/domaincfg.ini");
  EXPECT_TRUE(config["file"]["exists"].asBool());
  struct stat st;
  ASSERT_EQ(stat((m_root + "/globalcfg/domaincfg.ini").c_str(), &st), 0);
  EXPECT_EQ(config["file"]["modified"].asInt64(), static_cast<Json::Int64>(st.st_mtime));

  // The configured HTTP servers alone: the file keeps the defaults out.
  const Json::Value& http = config["http_domains"];
  ASSERT_EQ(http["configured"].size(), 2u);
  EXPECT_EQ(http["configured"][0].asString(), "127.0.0.1:1");
  EXPECT_EQ(http["configured"][1].asString(), "127.0.0.1:9");
  ASSERT_EQ(http["effective"].size(), 2u);
  EXPECT_EQ(http["effective"][0]["domain"].asString(), "127.0.0.1:1");
  EXPECT_EQ(http["effective"][0]["source"].asString(), "configured");
  const Json::Value& tcp = config["tcp_domains"];
  ASSERT_EQ(tcp["configured"].size(), 1u);
  EXPECT_EQ(tcp["effective"][0]["domain"].asString(), "tcp1.example:443");

  EXPECT_FALSE(config["switches"]["https_enable"].asBool());
  EXPECT_FALSE(config["switches"]["disable_cert"].asBool());
  EXPECT_FALSE(config["sock5_proxy"]["in_use"].asBool());
  EXPECT_EQ(config["sock5_proxy"]["port"].asInt(), -1);
}

TEST_F(NivexctlCommandLine, ConfigWithoutFileShowsTheDefaults) {
  ToolResult result = RunTool(Expand({"--root", "{dir}/elsewhere", "config", "--json"}));
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value config = OneJson(result);
  EXPECT_FALSE(config["file"]["exists"].asBool());
  EXPECT_TRUE(config["file"]["modified"].isNull());
  EXPECT_TRUE(config["switches"]["https_enable"].asBool());
  // Six default HTTP servers (the CDN host first) and five TCP servers, none configured.
  const Json::Value& http = config["http_domains"];
  EXPECT_EQ(http["configured"].size(), 0u);
  ASSERT_EQ(http["effective"].size(), 6u);
  for (const auto& entry : http["effective"]) EXPECT_EQ(entry["source"].asString(), "default");
  EXPECT_EQ(config["tcp_domains"]["effective"].size(), 5u);
}

TEST_F(NivexctlCommandLine, IdentityWrittenIsReadBack) {
  const std::string uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  ToolResult written = RunTool(Expand({"--root", "{root}", "identity", "write", uuid, "--json"}));
  ASSERT_EQ(written.nStatus, 0) << written.strErr;
  EXPECT_EQ(OneJson(written)["file"].asString(), m_root + "/globalcfg/ui_ud");

  ToolResult read = RunTool(Expand({"--root", "{root}", "uuid", "--json"}));
  ASSERT_EQ(read.nStatus, 0) << read.strErr;
  EXPECT_EQ(OneJson(read)["uuid"].asString(), uuid);
  ToolResult plain = RunTool(Expand({"--root", "{root}", "uuid"}));
  EXPECT_EQ(plain.strOut, uuid + "\n");
}

TEST_F(NivexctlCommandLine, StackJsonListsEveryThread) {
  ToolResult result = RunTool({"stack", std::to_string(getpid()), "--json"});
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value stack = OneJson(result);
  EXPECT_EQ(stack["pid"].asInt64(), getpid());
  ASSERT_GE(stack["threads"].size(), 1u);
  const std::string prefix = "/proc/" + std::to_string(getpid()) + "/task/";
  for (const auto& thread : stack["threads"]) {
    EXPECT_EQ(thread["path"].asString().rfind(prefix, 0), 0u) << thread["path"].asString();
    EXPECT_TRUE(thread["stack"].isArray());
  }
  EXPECT_EQ(stack["text"].asString().rfind(" \n path[", 0), 0u);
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

// A result that does not reach standard output fails the command, with the reason; the
// command's own failure keeps its status.
TEST_F(NivexctlCommandLine, OutputErrorsAreErrors) {
  struct OutputCase {
    const char* pszWhat;
    std::string strCommand;  // run by /bin/sh; NIVEXCTL stands for the tool
    int nStatus;
    const char* pszErr;
  };
  const std::string tool = std::string(NIVEXCTL_PATH) + " --root " + m_root;
  const std::vector<OutputCase> cases = {
      {"full disk", tool + " config >/dev/full", 23,
       "nivexctl: config: cannot write standard output: No space left on device\n"},
      {"full disk, JSON", tool + " config --json >/dev/full", 23, "No space left on device"},
      {"full disk, help", tool + " --help >/dev/full", 23,
       "nivexctl: cannot write standard output: No space left on device\n"},
      {"full disk, version", tool + " --version >/dev/full", 23, "No space left on device"},
      {"full disk, a large result", tool + " stack " + std::to_string(getpid()) + " >/dev/full", 23,
       "No space left on device"},
      {"closed standard output", tool + " config >&-", 23, "Bad file descriptor"},
      {"pipe without reader, SIGPIPE ignored",
       "trap '' PIPE; { sleep 0.3; " + tool + " config; echo status=$? >&2; } | true", 0,
       "config: cannot write standard output: Broken pipe\nstatus=23\n"},
      {"a failure stays what it was", tool + " uuid >/dev/full", 1, "no valid host identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ToolResult result = RunShell(c.strCommand);
    EXPECT_EQ(result.nStatus, c.nStatus) << result.strErr;
    EXPECT_NE(result.strErr.find(c.pszErr), std::string::npos) << result.strErr;
  }
  // With SIGPIPE at its default the pipe ends the tool by the signal, as it ends any filter.
  struct sigaction pipeAction;
  sigaction(SIGPIPE, nullptr, &pipeAction);
  if (pipeAction.sa_handler == SIG_DFL) {
    ToolResult result = RunShell("{ sleep 0.3; " + tool + " config; echo status=$? >&2; } | true");
    EXPECT_NE(result.strErr.find("status=141"), std::string::npos) << result.strErr;
  }
}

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

// Under systemd, with JOURNAL_STREAM naming standard error, every line there starts with its
// priority: the library's (without their own time stamp and level, which the journal keeps)
// and the tool's own, "<3>" for its failure and a bad command line, "<4>" for a failed
// attempt, "<6>" for the story.
TEST_F(NivexctlCommandLine, JournalStreamLinesCarryTheirPriority) {
  const std::string journal = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) " NIVEXCTL_PATH;
  ToolResult result = RunShell(journal + " --root " + m_root +
                               " --log-level warn download http://h/f " + m_dir.Path() + "/f");
  EXPECT_EQ(result.nStatus, 4);
  EXPECT_TRUE(std::regex_search(result.strErr, std::regex(R"((^|\n)<4>\[tid \d+\] \w+:\d+ )")))
      << result.strErr;
  EXPECT_FALSE(std::regex_search(result.strErr, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")))
      << result.strErr;
  for (const char* part : {"\n<6>Downloading http://h/f\n", "\n<6>  into ",
                           "\n<4>  x  127.0.0.1:1  could not connect (curl code 7)\n",
                           "\n<3>nivexctl: download: no server delivered"}) {
    EXPECT_NE(("\n" + result.strErr).find(part), std::string::npos) << part << "\n"
                                                                    << result.strErr;
  }
  ToolResult usage = RunShell(journal + " download");
  EXPECT_EQ(usage.nStatus, 2);
  EXPECT_EQ(usage.strErr.rfind("<3>nivexctl: download: missing argument", 0), 0u) << usage.strErr;
  for (const ToolResult* run : {&result, &usage}) {
    std::istringstream lines(run->strErr);
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^<[2-7]>)"))) << line;
    }
  }
  // With JOURNAL_STREAM naming another file (inherited, standard error elsewhere), nothing.
  ToolResult elsewhere = RunShell("JOURNAL_STREAM=1:1 " NIVEXCTL_PATH " --root " + m_root +
                                  " -q download http://h/f " + m_dir.Path() + "/f");
  EXPECT_EQ(elsewhere.strErr.rfind("nivexctl: download: no server delivered", 0), 0u)
      << elsewhere.strErr;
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

}  // namespace
}  // namespace nivextest
