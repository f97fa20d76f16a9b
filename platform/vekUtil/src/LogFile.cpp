#include "LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FileNames.h"
#include "LogFormat.h"
#include "LogWrite.h"
#include "PosixIo.h"
#include "vek/SafeFile.h"

namespace vek {
namespace logimpl {

namespace {

// Opens the log file at path for appending, by the rules of LogFile.h. -1 with errno and why set
// on failure.
int OpenLogFile(const std::string& path, std::string& why) {
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = posixio::OpenRetry(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = posixio::OpenRetry(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
  }
  if (fd < 0) {
    const int err = errno;
    why = err == ELOOP   ? "it is a symbolic link"
          : err == ENXIO ? "it is not a regular file"
                         : strerror(err);
    errno = err == ENXIO ? EINVAL : err;
    return -1;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && S_ISREG(st.st_mode)) {
    ok = CSafeFile::IsWritableRegularFile(st, why);
  } else if (ok && !S_ISCHR(st.st_mode)) {
    why = "it is not a regular file";
    errno = EINVAL;
    ok = false;
  } else if (!ok) {
    why = strerror(errno);
  }
  const int fileFlags = ok ? ::fcntl(fd, F_GETFL) : -1;
  if (ok && (fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0)) {
    why = strerror(errno);
    ok = false;
  }
  if (!ok) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

CLogFile::~CLogFile() {
  if (m_nFd >= 0) ::close(m_nFd);
}

bool CLogFile::Open(const std::string& path, int level, uint64_t maxBytes, unsigned maxFiles,
                    std::string& why) {
  const int fd = OpenLogFile(path, why);
  if (fd < 0) return false;
  struct stat st;
  const uint64_t size = (::fstat(fd, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
  CStdExclusiveLock guard(m_lock);
  if (m_nFd >= 0) ::close(m_nFd);
  Use(fd);
  m_strPath = path;
  m_nSize = size;
  m_nMaxBytes = maxBytes;
  m_nMaxFiles = maxFiles;
  m_nLevel.store(level < 0 ? 0 : level, std::memory_order_relaxed);
  return true;
}

void CLogFile::Close() {
  CStdExclusiveLock guard(m_lock);
  CloseLocked();
  m_strPath.clear();
}

void CLogFile::Use(int fd) {
  struct stat st;
  m_bRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  m_nFd = fd;
  ++m_nGeneration;
}

void CLogFile::CloseLocked() {
  if (m_nFd >= 0) ::close(m_nFd);
  m_nFd = -1;
  ++m_nGeneration;
  m_nLevel.store(0, std::memory_order_relaxed);
}

bool CLogFile::RotateDue(size_t lineSize) const {
  const uint64_t size = m_nSize.load(std::memory_order_relaxed);
  return m_nMaxBytes > 0 && size > 0 && size + lineSize > m_nMaxBytes;
}

// Moves path to path.1, path.1 to path.2, ..., dropping the oldest, and starts a new file.
// Called when the next line would take the file beyond its cap; false, with errno, when the new
// file cannot be opened.
bool CLogFile::Rotate() {
  if (m_nFd >= 0) ::close(m_nFd);
  m_nFd = -1;
  if (m_nMaxFiles == 0) {
    ::unlink(m_strPath.c_str());
  } else {
    for (unsigned i = m_nMaxFiles; i >= 2; --i) {
      const std::string from = filenames::RotatedLogPath(m_strPath, i - 1);
      const std::string to = filenames::RotatedLogPath(m_strPath, i);
      ::rename(from.c_str(), to.c_str());
    }
    ::rename(m_strPath.c_str(), filenames::RotatedLogPath(m_strPath, 1).c_str());
  }
  m_nSize = 0;
  // The old file was renamed away: anything at the name now was put there since.
  std::string why;
  const int fd = OpenLogFile(m_strPath, why);
  if (fd < 0) return false;
  Use(fd);
  return true;
}

// The file of generation failed with error: closed and reported once.
void CLogFile::Fail(uint64_t generation, int error, std::vector<std::string>& failures) {
  if (m_nGeneration != generation || m_nFd < 0) return;  // replaced or closed meanwhile
  const std::string path = m_strPath;
  CloseLocked();
  failures.push_back("log file " + path + " failed (" + ErrorText(error) +
                     "): closed, no more log lines go there");
}

void CLogFile::Write(int level, const std::string& line, std::vector<std::string>& failures) {
  if (level > Level()) return;
  {
    CStdSharedLock shared(m_lock);
    if (m_nFd < 0) return;
    if (!RotateDue(line.size()) && m_bRegular) {
      const int error = WriteLine(m_nFd, line, false);
      if (error == 0) {
        m_nSize.fetch_add(line.size(), std::memory_order_relaxed);
        return;
      }
      const uint64_t generation = m_nGeneration;
      shared.Unlock();
      CStdExclusiveLock exclusive(m_lock);
      Fail(generation, error, failures);
      return;
    }
  }
  // A rotation, or a destination that is not a regular file: one writer at a time.
  CStdExclusiveLock exclusive(m_lock);
  if (m_nFd < 0) return;
  int error = 0;
  if (RotateDue(line.size()) && !Rotate()) {
    error = errno;
  } else {
    error = WriteLine(m_nFd, line, !m_bRegular);
    if (error == 0) m_nSize.fetch_add(line.size(), std::memory_order_relaxed);
  }
  if (error != 0) Fail(m_nGeneration, error, failures);
}

}  // namespace logimpl
}  // namespace vek
