// The logger's settings from the environment: VEK_LOG_LEVEL, VEK_LOG_FILE, VEK_LOG_FILE_LEVEL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include "LogTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using logtest::LogMessageTest;
using logtest::SplitLines;
using vek::CLogMessage;

TEST_F(LogMessageTest, ConfigureFromEnvironment) {
  nivextest::TempDir dir;
  const std::string path = dir.File("tool.log");
  setenv("VEK_LOG_LEVEL", "5", 1);
  setenv("VEK_LOG_FILE", path.c_str(), 1);
  setenv("VEK_LOG_FILE_LEVEL", "4", 1);
  Logger()->ConfigureFromEnvironment();
  unsetenv("VEK_LOG_LEVEL");
  unsetenv("VEK_LOG_FILE");
  unsetenv("VEK_LOG_FILE_LEVEL");
  EXPECT_EQ(Logger()->GetStderrLevel(), 5);
  Logger()->SetStderrLevel(0);
  Logger()->log(vek::VEK_LOG_INFO, "Env", 1, "info goes to the file");
  Logger()->log(vek::VEK_LOG_DEBUG, "Env", 2, "debug does not");
  Logger()->SetLogFile("", 0);
  const std::string content = nivextest::TempDir::Read(path);
  EXPECT_NE(content.find("Env:1 info goes to the file"), std::string::npos);
  EXPECT_EQ(content.find("debug does not"), std::string::npos);

  // A level that is not a number is ignored.
  Logger()->SetStderrLevel(3);
  setenv("VEK_LOG_LEVEL", "loud", 1);
  Logger()->ConfigureFromEnvironment();
  unsetenv("VEK_LOG_LEVEL");
  EXPECT_EQ(Logger()->GetStderrLevel(), 3);
}

}  // namespace
