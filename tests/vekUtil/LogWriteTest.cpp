// How a destination writes one line: whole, also from many threads at once, and without
// SIGPIPE on a pipe whose reader is gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include "LogTestSupport.h"
#include "support/LogCapture.h"

namespace {

using logtest::LogMessageTest;
using logtest::SplitLines;
using vek::CLogMessage;

// Standard error a pipe whose reader is gone, SIGPIPE at its default action (which ends the
// process): the first line must neither kill the process nor be followed by a failing write
// for every further line. Run in a child process, whose exit status tells what happened.
TEST_F(LogMessageTest, BrokenStderrPipeNeitherKillsNorIsRetried) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    nivextest::LogCapture capture;
    Logger()->SetStderrLevel(3);
    for (int i = 0; i < 3; ++i) Logger()->log(vek::VEK_LOG_WARN, "Unit", i, "warning %d", i);
    const std::string notice = "standard error failed (Broken pipe): no more log lines go there";
    if (capture.Count(notice) != 1) _exit(11);
    if (!capture.Has(vek::VEK_LOG_ERROR, notice)) _exit(12);
    if (capture.Records().size() != 4) _exit(13);  // the three warnings and the notice
    if (Logger()->GetStderrLevel() != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
