// nivexctl's command line: good and bad command lines with their exit status and output. Nothing
// here needs a server: transfers go to 127.0.0.1:1 and 127.0.0.1:9, where nothing listens.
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

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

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

}  // namespace
}  // namespace nivextest
