// The logger's settings from the environment, for CLogMessage::ConfigureFromEnvironment:
// VEK_LOG_LEVEL (the stderr level), VEK_LOG_FILE (a log file) and VEK_LOG_FILE_LEVEL (its level,
// 6 unless set). A level is a decimal from 0 to VEK_LOG_TRACE and nothing else; a variable that
// is unset, empty or not such a level is left out. Reads the environment only; thread-safe as
// getenv is; throws only std::bad_alloc.
#pragma once

#include <string>

#include "vek/LogMessage.h"

namespace vek {
namespace logimpl {

struct LogEnvironment {
  bool bStderrLevel = false;  // VEK_LOG_LEVEL holds a level
  int nStderrLevel = 0;
  std::string strFile;  // VEK_LOG_FILE; empty: no log file named
  int nFileLevel = VEK_LOG_TRACE;
};

LogEnvironment ReadLogEnvironment();

}  // namespace logimpl
}  // namespace vek
