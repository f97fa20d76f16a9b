#include "FileSink.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "PosixIo.h"

namespace vek {
namespace httpimpl {

bool FileSink::WriteAt(const char* data, size_t length, uint64_t offset) {
  if (!posixio::PWriteAll(nFd, data, length, offset)) {
    nErr = errno;
    return false;
  }
  nWritten += length;
  return true;
}

bool TotalFits(int fd, uint64_t total, uint64_t present, Outcome& outcome) {
  if (total > kMaxDownloadTotal) {
    SetRefusal(outcome, CURLE_FILESIZE_EXCEEDED, EFBIG,
               ("announced size " + std::to_string(total) + " is beyond any download").c_str());
    return false;
  }
  struct statvfs fs;
  if (total <= present || ::fstatvfs(fd, &fs) != 0) return true;  // a full disk fails the write
  const uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  const uint64_t free = blocks * static_cast<uint64_t>(fs.f_frsize);
  if (total - present > free) {
    SetRefusal(outcome, CURLE_FILESIZE_EXCEEDED, ENOSPC,
               ("announced size " + std::to_string(total) +
                " is more than the free space of the target's file system")
                   .c_str());
    return false;
  }
  return true;
}

}  // namespace httpimpl
}  // namespace vek
