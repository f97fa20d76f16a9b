#include "vek/SafeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FileNames.h"
#include "PosixIo.h"
#include "vek/LogMessage.h"
#include "vek/ToolUtil.h"

namespace vek {

namespace {

constexpr char kLogSource[] = "SafeFile";

using posixio::OpenRetry;

int Refuse(const std::string& path, const char* action, const std::string& why, int err) {
  VEK_LOG(VEK_LOG_WARN, "refuse to %s %s: %s", action, path.c_str(), why.c_str());
  CToolUtil::SetLastErrorCode(err);
  errno = err;
  return -1;
}

// An open that failed: O_NOFOLLOW reports a link as ELOOP and a FIFO without a reader as ENXIO.
int OpenFailed(const std::string& path, const char* action, int err) {
  if (err == ELOOP) return Refuse(path, action, "it is a symbolic link", ELOOP);
  if (err == ENXIO) return Refuse(path, action, "it is not a regular file", EINVAL);
  VEK_LOG(VEK_LOG_WARN, "cannot %s %s: %s", action, path.c_str(), strerror(err));
  CToolUtil::SetLastErrorCode(err);
  errno = err;
  return -1;
}

// Back to blocking IO once the descriptor is known to be a regular file.
bool ClearNonBlock(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

bool CSafeFile::IsWritableRegularFile(const struct stat& st, std::string& why) {
  int err = 0;
  if (S_ISLNK(st.st_mode)) {
    why = "it is a symbolic link";
    err = ELOOP;
  } else if (S_ISDIR(st.st_mode)) {
    why = "it is a directory";
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
    err = EINVAL;
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    err = EPERM;
  } else if (st.st_nlink > 1) {
    // Another name of the same file may sit anywhere on the file system. (No link at all is a
    // file that a concurrent rename is replacing this very moment.)
    why = "it has " + std::to_string(st.st_nlink) + " hard links";
    err = EMLINK;
  }
  if (err == 0) return true;
  errno = err;
  return false;
}

int CSafeFile::OpenForWrite(const std::string& path, bool bCreate, mode_t newMode, bool& bCreated) {
  bCreated = false;
  // Read and write: a download reads back what it wrote to digest it.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = OpenRetry(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT && bCreate) {
    // The umask applies to the mode of open(2) as to any new file.
    fd = OpenRetry(path.c_str(), flags | O_CREAT | O_EXCL, newMode & 0777);
    bCreated = fd >= 0;
  }
  if (fd < 0) return OpenFailed(path, "write", errno);
  struct stat st;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return OpenFailed(path, "write", err);
  }
  if (!IsWritableRegularFile(st, why)) {
    const int err = errno;
    ::close(fd);
    return Refuse(path, "write", why, err);
  }
  if (!ClearNonBlock(fd)) {
    const int err = errno;
    ::close(fd);
    return OpenFailed(path, "write", err);
  }
  return fd;
}

bool CSafeFile::CheckWritable(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return OpenFailed(path, "write", errno) >= 0;
  }
  std::string why;
  if (IsWritableRegularFile(st, why)) return true;
  return Refuse(path, "write", why, errno) >= 0;
}

int CSafeFile::OpenForRead(const std::string& path) {
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OpenFailed(path, "read", errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return OpenFailed(path, "read", err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Refuse(path, "read",
                  S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file",
                  S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  if (!ClearNonBlock(fd)) {
    const int err = errno;
    ::close(fd);
    return OpenFailed(path, "read", err);
  }
  return fd;
}

std::string CSafeFile::ValidatorPath(const std::string& target) {
  return filenames::ValidatorPath(target);
}

mode_t CSafeFile::CurrentUmask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  char line[256];
  mode_t mask = 022;
  while (std::fgets(line, sizeof(line), status) != nullptr) {
    if (std::strncmp(line, "Umask:", 6) == 0) {
      mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8)) & 0777;
      break;
    }
  }
  std::fclose(status);
  return mask;
}

}  // namespace vek
