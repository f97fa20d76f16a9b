// A reader that goes away ends the tool by SIGPIPE, as it ends any filter, but only after the
// command has cleaned up.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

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

}  // namespace
}  // namespace nivextest
