// Small helpers: directory and file name of a path, the calling thread's last error code,
// sleeping.
#pragma once

#include <string>

#include "vek/VekExport.h"

namespace vek {

class VEK_UTIL_API CToolUtil {
 public:
  // The directory part of a path: "/a/b/c" gives "/a/b", "/a" gives "/", "name" gives ".", and
  // "" gives "". Trailing slashes of the directory are dropped.
  static std::string GetFileDirPath(const std::string& path);

  // The file name part of a path, everything after its last slash: "/a/b/c" gives "c", "c"
  // gives "c", "/a/" gives "". Inline, the one base name of the libraries and the tool.
  static std::string GetFileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }

  // The system error code (errno value) of the last failed operation of this library (and of
  // the HTTP engine) on the calling thread; 0 when none failed yet.
  static int GetLastErrorCode();
  // Records an error code for the calling thread; used by the platform libraries.
  static void SetLastErrorCode(int code);

  // Sleeps through the clock seam (OSInfo.h): a fake clock installed by a test advances instead.
  static void sleep(unsigned int seconds);
  static void msleep(unsigned int milliseconds);
};

}  // namespace vek
