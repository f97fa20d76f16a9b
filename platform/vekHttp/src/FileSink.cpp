#include "FileSink.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

namespace vek {
namespace httpimpl {

bool TotalFits(int fd, uint64_t total, uint64_t present, Outcome& outcome) {
  if (total > kMaxDownloadTotal) {
    outcome.eCurl = CURLE_FILESIZE_EXCEEDED;
    outcome.nLocalErrno = EFBIG;
    outcome.strDetail = "announced size " + std::to_string(total) + " is beyond any download";
    return false;
  }
  struct statvfs fs;
  if (total <= present || ::fstatvfs(fd, &fs) != 0) return true;  // a full disk fails the write
  const uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  const uint64_t free = blocks * static_cast<uint64_t>(fs.f_frsize);
  if (total - present > free) {
    outcome.eCurl = CURLE_FILESIZE_EXCEEDED;
    outcome.nLocalErrno = ENOSPC;
    outcome.strDetail = "announced size " + std::to_string(total) +
                        " is more than the free space of the target's file system";
    return false;
  }
  return true;
}

}  // namespace httpimpl
}  // namespace vek
