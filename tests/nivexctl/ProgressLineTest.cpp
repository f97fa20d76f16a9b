// The progress display and the story go to standard error only, never to standard output.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"

namespace nivextest {
namespace {

TEST_F(NivexctlDemoServers, StoryAndProgressOnStandardErrorOnly) {
  const std::string url = Url("NIVEX_DEMO_BIG_PATH");
  // Not a terminal: the story on standard error, without any progress drawing, and nothing on
  // standard output.
  ToolResult piped = RunTool({"--root", s_strRoot, "download", "--mode", "range", url,
                              s_pDir->Path() + "/story/piped.bin"},
                             120);
  ASSERT_EQ(piped.nStatus, 0) << piped.strErr;
  EXPECT_EQ(piped.strOut, "");
  EXPECT_NE(piped.strErr.find("  x  " + Server("DEAD") + "  "), std::string::npos) << piped.strErr;
  EXPECT_NE(piped.strErr.find("  x  " + Server("LYING") + "  answered HTTP 404"), std::string::npos)
      << piped.strErr;
  EXPECT_NE(piped.strErr.find("  ok " + Server("GOOD") + " delivered 3.0 MiB"), std::string::npos)
      << piped.strErr;
  EXPECT_NE(piped.strErr.find("  MD5: " + s_mapEnv["NIVEX_DEMO_BIG_MD5"] + " (verified)"),
            std::string::npos)
      << piped.strErr;
  EXPECT_EQ(piped.strErr.find('\r'), std::string::npos) << piped.strErr;

  // Standard error a terminal (a pseudo-terminal from script(1)), standard output the file: a
  // transfer of a few seconds draws its progress on the terminal, and the content on standard
  // output stays the content alone.
  const std::string out = s_pDir->Path() + "/story/terminal.bin";
  ToolResult onTerminal =
      RunShell("TERM=xterm script -qec \"" NIVEXCTL_PATH " --root " + s_strRoot +
                   " download --mode range " + url + " - >" + out + "\" /dev/null",
               120);
  ASSERT_EQ(onTerminal.nStatus, 0) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find("\r  receiving ["), std::string::npos) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find("\x1b[K"), std::string::npos) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find("iB/s  "), std::string::npos) << onTerminal.strOut;
  // The ranged total is known: percent, the bytes of the size and the time left.
  EXPECT_NE(onTerminal.strOut.find("%  "), std::string::npos) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find(" of 3.0 MiB  "), std::string::npos) << onTerminal.strOut;
  EXPECT_NE(onTerminal.strOut.find("s left"), std::string::npos) << onTerminal.strOut;
  EXPECT_EQ(FileMd5(out), s_mapEnv["NIVEX_DEMO_BIG_MD5"]);
  // A dumb terminal gets the line redrawn with carriage returns and spaces, no escape codes.
  ToolResult dumb = RunShell("TERM=dumb script -qec \"" NIVEXCTL_PATH " --root " + s_strRoot +
                                 " download --mode range " + url + " - >" + out + "\" /dev/null",
                             120);
  ASSERT_EQ(dumb.nStatus, 0) << dumb.strOut;
  EXPECT_NE(dumb.strOut.find("\r  receiving ["), std::string::npos) << dumb.strOut;
  EXPECT_EQ(dumb.strOut.find('\x1b'), std::string::npos) << dumb.strOut;
  EXPECT_EQ(FileMd5(out), s_mapEnv["NIVEX_DEMO_BIG_MD5"]);
  // -q draws nothing.
  ToolResult quiet = RunShell("script -qec \"" NIVEXCTL_PATH " -q --root " + s_strRoot +
                                  " download --mode range " + url + " - >" + out + "\" /dev/null",
                              120);
  ASSERT_EQ(quiet.nStatus, 0) << quiet.strOut;
  EXPECT_EQ(quiet.strOut, "");
}

}  // namespace
}  // namespace nivextest
