// Test helper: sets a file's modification (and access) time, for tests of code that looks at it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

namespace nivextest {

// Sets the file's modification (and access) time to seconds since the epoch.
inline bool SetFileTime(const std::string& path, time_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace nivextest
