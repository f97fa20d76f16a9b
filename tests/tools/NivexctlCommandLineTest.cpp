// nivexctl's command line: good and bad command lines with their exit status and output, and
// the JSON the commands print for scripts. Nothing here needs a server: transfers go to
// 127.0.0.1:1 and 127.0.0.1:9, where nothing listens.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

// Runs the nivexctl program as a child tool and judges it from outside: exit status, standard
// output and standard error, with JSON output parsed and checked field by field. Before a test,
// SetUp writes a domaincfg.ini with two dead servers into a fresh temporary root. Expand then puts
// the real paths into the arguments, RunTool runs them, and OneJson turns a single JSON line into
// a value. gtest builds a new fixture object for each test, so files written by one test, such as
// the identity, are not there in the next.
class NivexctlCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: TempDir leaves its path empty when mkdtemp fails, and the Write below would
    // then go to /root/globalcfg on the machine itself. A failed assertion here also keeps the
    // test body from running.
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
    // The arguments came by value, so the caller's list (a const table row, for instance) keeps
    // its placeholders.
    for (auto& arg : args) {
      // Replaces repeatedly until the key is gone, anywhere in the argument: "@{dir}/none" becomes
      // "@/tmp/nivex-test-Ab12Cd/none". The loop ends because the inserted path does not contain
      // the key; a value holding its own key would be replaced without end.
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{root}", m_root}, {"{dir}", m_dir.Path()}}) {
        size_t pos;
        while ((pos = arg.find(key)) != std::string::npos) arg.replace(pos, key.size(), value);
      }
    }
    return args;
  }

  // Uses EXPECT, not ASSERT, since gtest's fatal assertions need a void function. When nothing was
  // parsed the result is a null value instead of an access past the end of the vector, so the
  // caller carries on, with the failure already recorded.
  static Json::Value OneJson(const ToolResult& result) {
    std::vector<Json::Value> values;
    std::string error;
    EXPECT_TRUE(ParseJsonLines(result.strOut, values, error)) << error;
    EXPECT_EQ(values.size(), 1u) << result.strOut;
    return values.empty() ? Json::Value() : values[0];
  }

  // Deleted with its whole content when the fixture goes, so tests need no cleanup of their own.
  TempDir m_dir;
  // The tool's --root, without a trailing slash. It holds just the configuration file at the
  // start, which is why the uuid command is expected to find no identity there.
  std::string m_root;
};

// One command line and what it must give. The arguments may hold placeholders, since the temporary
// paths are not known until the test runs.
struct CommandCase {
  const char* pszWhat;
  std::vector<std::string> vecArgs;
  // 0 for success, 1 for an operation that failed, 2 for a usage error. The value also picks the
  // extra checks made in the loop.
  int nStatus;
  // An empty string is found at position 0 of any text, so the search passes. With status 2 the
  // loop still demands that standard output be empty.
  const char* pszOut;  // part of standard output ("" = anything)
  const char* pszErr;  // part of standard error ("" = anything)
};

TEST_F(NivexctlCommandLine, ExitStatusAndMessages) {
  // The rows run in order and share one temporary directory, so a row that succeeded in writing an
  // identity would break a later "no identity file" row. Both spellings of an option value appear
  // on purpose: "--mode range" with "--mode=memory" must count as the same option given twice, and
  // "--timeout=0" must reach the range check, while "--max-cpu -5" is expected to read as a
  // missing value.
  const std::vector<CommandCase> cases = {
      // Help.
      {"general help", {"--help"}, 0, "Commands:", ""},
      {"help of a command", {"help", "download"}, 0, "usage: nivexctl download URL FILE", ""},
      {"--help after a command", {"download", "--help"}, 0, "--mode MODE", ""},
      {"-h", {"monitor", "-h"}, 0, "--watch PID", ""},
      // No or unknown command.
      {"nothing", {}, 2, "", "no command given"},
      {"unknown command", {"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
      {"help of an unknown command", {"help", "frobnicate"}, 2, "", "unknown command"},
      // Positional arguments.
      {"download without URL", {"download"}, 2, "", "usage: nivexctl download"},
      {"download without FILE", {"download", "http://h/f"}, 2, "", "missing argument"},
      {"second URL without FILE", {"download", "http://h/f", "{dir}/f", "http://h/g"}, 2, "",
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
      {"unknown option", {"download", "http://h/f", "{dir}/f", "--fast"}, 2, "",
       "unknown option --fast"},
      {"unknown mode", {"download", "http://h/f", "{dir}/f", "--mode", "fast"}, 2, "",
       "--mode must be memory, range, resume or max-speed"},
      {"mode twice", {"download", "http://h/f", "{dir}/f", "--mode", "range", "--mode=memory"}, 2,
       "", "given twice"},
      {"timeout without value", {"download", "http://h/f", "{dir}/f", "--timeout"}, 2, "",
       "--timeout needs a value"},
      {"timeout of a word", {"download", "http://h/f", "{dir}/f", "--timeout", "soon"}, 2, "",
       "must be a whole number"},
      {"timeout zero", {"download", "http://h/f", "{dir}/f", "--timeout=0"}, 2, "",
       "must be between 1"},
      {"header without colon", {"get", "http://h/x", "--header", "NoColon"}, 2, "",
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
      // Failures of the operation: status 1 and a one-line reason.
      {"no identity file", {"--root", "{root}", "uuid"}, 1, "", "no valid host identity in"},
      {"identity refused by the library", {"--root", "{root}", "identity", "write", "a#b"}, 1, "",
       "cannot write the host identity"},
      {"upload of a missing file", {"--root", "{root}", "upload", "http://h/x", "{dir}/none"}, 1,
       "", "upload: cannot read"},
      {"post of a missing body file", {"--root", "{root}", "post", "http://h/x", "@{dir}/none"}, 1,
       "", "cannot read the body file"},
      {"stack of no process", {"stack", "4194303"}, 1, "", "no process with id 4194303"},
      {"watch of no process", {"monitor", "--watch", "4194303"}, 1, "", "no process with id"},
      {"log file in a missing directory", {"--log-file", "{dir}/no/such/log", "config"}, 1, "",
       "cannot open the log file"},
      // Success.
      {"config as a table", {"--root", "{root}", "config"}, 0, "HTTP server domains", ""},
      {"stack of this process", {"stack", std::to_string(getpid())}, 0, "Kernel stacks of process",
       ""},
  };
  // The checks below are EXPECTs, so a failing row is reported and the rest still run; the trace
  // tells which row it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ToolResult result = RunTool(Expand(c.vecArgs));
    EXPECT_EQ(result.nStatus, c.nStatus) << result.strErr;
    EXPECT_NE(result.strOut.find(c.pszOut), std::string::npos) << result.strOut;
    EXPECT_NE(result.strErr.find(c.pszErr), std::string::npos) << result.strErr;
    if (c.nStatus == 2) {
      // A usage error names the usage and writes nothing on standard output.
      EXPECT_NE(result.strErr.find("usage: nivexctl"), std::string::npos) << result.strErr;
      EXPECT_EQ(result.strOut, "");
    }
    // The first newline must be the last character: "reason\n" has 7 characters and its newline at
    // 6. Rows with status 1 need a non-empty pszErr, because that search is what proves there is a
    // reason at all.
    if (c.nStatus == 1) {
      // The reason is one line.
      EXPECT_EQ(result.strErr.find('\n'), result.strErr.size() - 1) << result.strErr;
    }
  }
}

// Each expected value comes from the file SetUp wrote, so a change there must be repeated here.
TEST_F(NivexctlCommandLine, ConfigJsonShowsTheFileAndBothLists) {
  ToolResult result = RunTool(Expand({"--root", "{root}", "config", "--json"}));
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value config = OneJson(result);
  EXPECT_EQ(config["root"].asString(), m_root);
  EXPECT_EQ(config["file"]["path"].asString(), m_root + "/globalcfg/domaincfg.ini");
  EXPECT_TRUE(config["file"]["exists"].asBool());
  struct stat st;
  ASSERT_EQ(stat((m_root + "/globalcfg/domaincfg.ini").c_str(), &st), 0);
  // Compared in whole seconds with the file's own time; nothing writes the file between the tool's
  // run and this stat.
  EXPECT_EQ(config["file"]["modified"].asInt64(), static_cast<Json::Int64>(st.st_mtime));

  // The configured HTTP servers alone: the file keeps the defaults out.
  const Json::Value& http = config["http_domains"];
  // The '|' in update_srv_domain separates two servers. The size is asserted before indexing, so a
  // wrong count stops the test here.
  ASSERT_EQ(http["configured"].size(), 2u);
  EXPECT_EQ(http["configured"][0].asString(), "127.0.0.1:1");
  EXPECT_EQ(http["configured"][1].asString(), "127.0.0.1:9");
  // Stays at two because of disable_default_domain=true; the test without a file shows the
  // defaults that would otherwise be listed.
  ASSERT_EQ(http["effective"].size(), 2u);
  EXPECT_EQ(http["effective"][0]["domain"].asString(), "127.0.0.1:1");
  EXPECT_EQ(http["effective"][0]["source"].asString(), "configured");
  const Json::Value& tcp = config["tcp_domains"];
  ASSERT_EQ(tcp["configured"].size(), 1u);
  EXPECT_EQ(tcp["effective"][0]["domain"].asString(), "tcp1.example:443");

  // The file turns this off. Without a file the switch reads true, so false here shows that the
  // file was really used.
  EXPECT_FALSE(config["switches"]["https_enable"].asBool());
  EXPECT_FALSE(config["switches"]["disable_cert"].asBool());
  EXPECT_FALSE(config["sock5_proxy"]["in_use"].asBool());
  // No proxy is configured, and -1 stands for "no port".
  EXPECT_EQ(config["sock5_proxy"]["port"].asInt(), -1);
}

// The root directory named here does not exist, and that is no error: the command must still end
// with status 0.
TEST_F(NivexctlCommandLine, ConfigWithoutFileShowsTheDefaults) {
  ToolResult result = RunTool(Expand({"--root", "{dir}/elsewhere", "config", "--json"}));
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value config = OneJson(result);
  EXPECT_FALSE(config["file"]["exists"].asBool());
  // Null, not 0, so that a script can tell a missing file from one dated at the epoch.
  EXPECT_TRUE(config["file"]["modified"].isNull());
  EXPECT_TRUE(config["switches"]["https_enable"].asBool());
  // Six default HTTP servers (the CDN host first) and five TCP servers, none configured.
  const Json::Value& http = config["http_domains"];
  EXPECT_EQ(http["configured"].size(), 0u);
  ASSERT_EQ(http["effective"].size(), 6u);
  for (const auto& entry : http["effective"]) EXPECT_EQ(entry["source"].asString(), "default");
  EXPECT_EQ(config["tcp_domains"]["effective"].size(), 5u);
}

// Writing and reading are separate runs of the tool, so the value can pass between them only
// through the file.
TEST_F(NivexctlCommandLine, IdentityWrittenIsReadBack) {
  const std::string uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  ToolResult written = RunTool(Expand({"--root", "{root}", "identity", "write", uuid, "--json"}));
  ASSERT_EQ(written.nStatus, 0) << written.strErr;
  EXPECT_EQ(OneJson(written)["file"].asString(), m_root + "/globalcfg/ui_ud");

  ToolResult read = RunTool(Expand({"--root", "{root}", "uuid", "--json"}));
  ASSERT_EQ(read.nStatus, 0) << read.strErr;
  EXPECT_EQ(OneJson(read)["uuid"].asString(), uuid);
  // Without --json the output is the bare UUID and a newline, ready for use in a shell script.
  ToolResult plain = RunTool(Expand({"--root", "{root}", "uuid"}));
  EXPECT_EQ(plain.strOut, uuid + "\n");
}

// Inspects the test program itself, a process sure to exist while the tool runs. It has at least
// its main thread, hence the minimum of one.
TEST_F(NivexctlCommandLine, StackJsonListsEveryThread) {
  ToolResult result = RunTool({"stack", std::to_string(getpid()), "--json"});
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value stack = OneJson(result);
  EXPECT_EQ(stack["pid"].asInt64(), getpid());
  ASSERT_GE(stack["threads"].size(), 1u);
  const std::string prefix = "/proc/" + std::to_string(getpid()) + "/task/";
  for (const auto& thread : stack["threads"]) {
    // rfind with position 0 looks at the start alone: 0 means the path begins with the prefix,
    // npos that it does not.
    EXPECT_EQ(thread["path"].asString().rfind(prefix, 0), 0u) << thread["path"].asString();
    // Checks the type and not the content, so a thread with an empty stack list passes.
    EXPECT_TRUE(thread["stack"].isArray());
  }
  EXPECT_EQ(stack["text"].asString().rfind(" \n path[", 0), 0u);
}

TEST_F(NivexctlCommandLine, FailedDownloadWritesNothing) {
  // An existing target keeps its content; a missing directory is not left behind.
  const std::string existing = m_dir.Write("keep/agent.bin", "old content");
  // The first target exists with content; the second lies two directories deep where neither
  // directory exists yet.
  const std::vector<std::string> targets = {existing, m_dir.Path() + "/new/sub/agent.bin"};
  for (const auto& mode : {"memory", "range", "max-speed"}) {
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(mode) + " " + target);
      // The attempts expected below name the two servers of domaincfg.ini, in the file's order,
      // and not the host in the URL. One try at each gives the "2 failed attempts" of the message.
      ToolResult result = RunTool(Expand({"--root", "{root}", "download", "--mode", mode,
                                          "--timeout", "5000", "--json",
                                          "http://updates.example/pkg/agent.bin", target}));
      EXPECT_EQ(result.nStatus, 1);
      EXPECT_NE(result.strErr.find("download: no server delivered a verified copy (2 failed attempts)"),
                std::string::npos)
          << result.strErr;
      // The JSON is printed on failure too, so a script can read which servers were tried.
      Json::Value download = OneJson(result);
      EXPECT_FALSE(download["ok"].asBool());
      EXPECT_TRUE(download["server"].isNull());
      ASSERT_EQ(download["failed_attempts"].size(), 2u);
      EXPECT_EQ(download["failed_attempts"][0]["server"].asString(), "127.0.0.1:1");
      EXPECT_EQ(download["failed_attempts"][1]["server"].asString(), "127.0.0.1:9");
    }
    // Checked after both targets, once per mode, so a failure here belongs to the mode just run.
    EXPECT_EQ(TempDir::Read(existing), "old content");
    struct stat st;
    EXPECT_NE(stat((m_dir.Path() + "/new").c_str(), &st), 0) << "a directory was left behind";
    // -A lists hidden names as well, so a leftover temporary file beside the target would show.
    ToolResult listing = RunShell("ls -A " + m_dir.Path() + "/keep");
    EXPECT_EQ(listing.strOut, "agent.bin\n");
  }
}

TEST_F(NivexctlCommandLine, MonitorPrintsEventsAndReportsAsJsonLines) {
  // A memory limit of 1 MB, which the tool is above: the memory check (every other second)
  // reports a breach.
  ToolResult result = RunTool(
      {"monitor", "--seconds", "1", "--duration", "3", "--max-mem", "1", "--json"}, 30);
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  std::vector<Json::Value> lines;
  std::string error;
  ASSERT_TRUE(ParseJsonLines(result.strOut, lines, error)) << error;
  size_t reports = 0, memoryEvents = 0;
  for (const auto& line : lines) {
    std::string type = line["type"].asString();
    // Lines of other types are passed over; the monitor may raise further events on a busy
    // machine.
    if (type == "report") {
      ++reports;
      for (const char* field : {"nMaxCpu", "nAvgCpu", "nAvgCpu100", "nHighCpuCount",
                                "nBusyMinuteCount", "nBusySampleCount", "nWritePidTimes",
                                "nMaxIORead", "nMaxIOWrite", "nHighReadIOCount",
                                "nHighWriteIOCount", "nAvgIORead", "nAvgIOWrite", "nMaxMem",
                                "nAvgMem", "nAvgFdCount", "fAvgCpuLoad", "fAvgCpuLoadPerCpu",
                                "mapSysIO"}) {
        EXPECT_TRUE(line.isMember(field)) << field;
      }
    } else if (type == "memory_high") {
      ++memoryEvents;
      // The option is given in MB and the event reports KB: 1 * 1024 = 1024.
      EXPECT_EQ(line["limit_kb"].asUInt(), 1024u);
      EXPECT_GT(line["mem_kb"].asUInt(), 1024u);
    }
  }
  // Three seconds at one report per second leave room for one report to be late or missing.
  EXPECT_GE(reports, 2u) << result.strOut;
  EXPECT_GE(memoryEvents, 1u) << result.strOut;
  // The memory seen in the period shows in its report.
  bool sawMemory = false;
  // One report above the limit is enough, since |= keeps an earlier true. The && reads nMaxMem
  // from report lines alone.
  for (const auto& line : lines) sawMemory |= line["type"] == "report" && line["nMaxMem"].asUInt() > 1024;
  EXPECT_TRUE(sawMemory);
}

TEST_F(NivexctlCommandLine, LogFileReceivesLibraryRecords) {
  const std::string log = m_dir.Path() + "/nivexctl.log";
  // The download fails at the dead servers by design: that gives the library something to log,
  // with the server's address in it.
  ToolResult result = RunTool(Expand({"--root", "{root}", "--log-file", log, "--log-level", "6",
                                      "download", "--timeout", "5000",
                                      "http://updates.example/pkg/agent.bin", "{dir}/a.bin"}));
  EXPECT_EQ(result.nStatus, 1);
  std::string text = TempDir::Read(log);
  EXPECT_NE(text.find("127.0.0.1:1"), std::string::npos) << text;
  // Library records went to the file, not to standard error: only the reason is there.
  EXPECT_EQ(result.strErr.find('\n'), result.strErr.size() - 1) << result.strErr;
}

}  // namespace
}  // namespace nivextest
