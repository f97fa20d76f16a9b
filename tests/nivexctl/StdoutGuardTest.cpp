// Standard output, where a failed write is an error of the command.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"

namespace nivextest {
namespace {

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

}  // namespace
}  // namespace nivextest
