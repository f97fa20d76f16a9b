// Opening files in directories that other users may be able to write.
//
// The agent runs as root and writes into directories it does not always own. Whoever can write
// such a directory can plant a symbolic link, a hard link, a FIFO or a file of their own at the
// name the agent is about to open. The functions here open a caller's file so that none of these
// can redirect, block or hand over the write:
// - the last component of the path is never followed when it is a symbolic link;
// - opening never blocks (a FIFO is opened non-blocking and then refused);
// - a file about to be written must be a regular file, owned by this process's user or by root,
//   with no other hard link;
// - a file that is created is created exclusively, with the mode asked for less the umask.
// A refusal is one level-3 log line (source "SafeFile") that names the path and the reason, the
// result -1 with errno set and the thread's last error code (CToolUtil::GetLastErrorCode) set:
// ELOOP a symbolic link, EISDIR a directory, EINVAL any other kind of file, EPERM a file of
// another user, EMLINK a file with other hard links.
//
// Directories higher up the path are followed as usual: they are the caller's choice. All
// functions are safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "vek/VekExport.h"

namespace vek {

class VEK_UTIL_API CSafeFile {
 public:
  // Opens path for reading and writing in place (appending, continuing a partial file). A missing
  // file is created when bCreate is set (mode newMode less the umask), and bCreated tells whether
  // this call created it. The descriptor is blocking and close-on-exec; -1 on refusal or failure.
  static int OpenForWrite(const std::string& path, bool bCreate, mode_t newMode, bool& bCreated);

  // Checks, without opening or creating anything, that path may be written in place: missing,
  // or a file that the rule above accepts (its last component not followed). False, with the
  // refusal's log line, errno and the last error code, otherwise.
  static bool CheckWritable(const std::string& path);

  // Opens a regular file for reading without following a link at its last component and
  // without blocking on a FIFO; -1 on refusal or failure. No ownership rule: reading another
  // user's file is the caller's right.
  static int OpenForRead(const std::string& path);

  // The rule for a file about to be written, applied to what fstat or fstatat (without
  // following links) said of it. False with why set to the reason and errno set.
  static bool IsWritableRegularFile(const struct stat& st, std::string& why);

  // The process's umask, read without changing it (umask(2) would race with other threads).
  static mode_t CurrentUmask();

  // The file that keeps, beside a resumable download's partial file at target, the validator of
  // the answer that began it: ".<name>.validator" in target's directory. The one place that
  // names it.
  static std::string ValidatorPath(const std::string& target);
};

}  // namespace vek
