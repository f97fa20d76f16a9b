// Under systemd, with JOURNAL_STREAM naming standard error, every line there starts with its
// priority.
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

}  // namespace
}  // namespace nivextest
