// Support of the logger's tests: the fixture that leaves the process's one logger as it found it,
// with standard error captured into a file, and the lines of a text.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vek/LogMessage.h"

namespace logtest {

using vek::CLogMessage;

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The logger is one per process: every test leaves it as it found it.
class LogMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { m_nStderrLevel = Logger()->GetStderrLevel(); }
  void TearDown() override {
    Logger()->SetStderrLevel(m_nStderrLevel);
    Logger()->SetLogFile("", 0);
  }
  static CLogMessage* Logger() { return CLogMessage::GetInstance(); }

  // Runs body with standard error sent to a file and returns what was written there.
  template <class Body>
  std::string CaptureStderr(Body body) {
    nivextest::TempDir dir;
    const std::string path = dir.File("stderr");
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return nivextest::TempDir::Read(path);
  }

  int m_nStderrLevel = 3;
};

}  // namespace logtest
