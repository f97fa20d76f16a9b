#include "LogEnvironment.h"

#include <cerrno>
#include <cstdlib>

namespace vek {
namespace logimpl {

namespace {

// A log level of the environment: a decimal from 0 to VEK_LOG_TRACE, nothing else.
bool ParseLevel(const char* value, int& out) {
  char* end = nullptr;
  errno = 0;
  const long l = strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || l < 0 || l > VEK_LOG_TRACE) return false;
  out = static_cast<int>(l);
  return true;
}

// The level in variable name, when it holds one.
bool ReadLevel(const char* name, int& out) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' && ParseLevel(value, out);
}

}  // namespace

LogEnvironment ReadLogEnvironment() {
  LogEnvironment settings;
  settings.bStderrLevel = ReadLevel("VEK_LOG_LEVEL", settings.nStderrLevel);
  const char* file = getenv("VEK_LOG_FILE");
  if (file != nullptr && *file != '\0') {
    settings.strFile = file;
    ReadLevel("VEK_LOG_FILE_LEVEL", settings.nFileLevel);
  }
  return settings;
}

}  // namespace logimpl
}  // namespace vek
