// Files and directories. Every failure records errno for the calling thread.
#include "vek/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PosixIo.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"
#include "vek/ToolUtil.h"

namespace vek {

namespace {

constexpr char kLogSource[] = "FileUtil";

// Records err as the thread's last error and gives false, so a failure path reads
// "return Fail(errno)". errno itself is restored, as callers may look at it too.
bool Fail(int err) {
  CToolUtil::SetLastErrorCode(err);
  errno = err;
  return false;
}

using posixio::OpenRetry;
using posixio::WriteAll;

bool WriteAllForFlush(int fd, const char* data, size_t size) {
  CFlushingWriter writer(fd);
  return writer.Write(data, size);
}

// Empties content and says why a file of more than cap bytes is not read.
template <class Container>
bool RefuseTooBig(const std::string& path, Container& content, uint64_t cap) {
  content.clear();
  content.shrink_to_fit();
  VEK_LOG(VEK_LOG_WARN, "refused to read %s: more than %llu bytes", path.c_str(),
          static_cast<unsigned long long>(cap));
  return Fail(EFBIG);
}

// Reads to end of file into a byte container, never trusting the reported size (proc files
// say 0). Refuses, with the content emptied and EFBIG, once more than cap bytes arrive.
template <class Container>
bool ReadWhole(const std::string& path, Container& content, uint64_t cap) {
  content.clear();
  int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    VEK_LOG(VEK_LOG_DEBUG, "cannot open %s: %s", path.c_str(), strerror(err));
    return Fail(err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    VEK_LOG(VEK_LOG_DEBUG, "cannot read %s: it is a directory", path.c_str());
    return Fail(EISDIR);
  }
  const bool bRegular = S_ISREG(st.st_mode);
  if (bRegular && static_cast<uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return RefuseTooBig(path, content, cap);
  }
#ifdef POSIX_FADV_SEQUENTIAL
  if (bRegular) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  const uint64_t sizeHint = bRegular ? static_cast<uint64_t>(st.st_size) : 0;
  const bool bOk = posixio::ReadToEnd(fd, content, cap, sizeHint);
  const int err = errno;
  ::close(fd);
  if (bOk) return true;
  if (err == EFBIG) return RefuseTooBig(path, content, cap);
  content.clear();
  if (err != ENOMEM) VEK_LOG(VEK_LOG_DEBUG, "cannot read %s: %s", path.c_str(), strerror(err));
  return Fail(err);
}

bool AtomicReplace(const std::string& path, const std::string& content, mode_t newMode) {
  CStagedFile staged;
  if (!staged.Begin(path, newMode)) return Fail(CToolUtil::GetLastErrorCode());
  if (!WriteAllForFlush(staged.Fd(), content.data(), content.size())) {
    const int err = errno;
    VEK_LOG(VEK_LOG_WARN, "cannot write %s: %s; old content kept", path.c_str(), strerror(err));
    staged.Abandon();
    return Fail(err);
  }
  if (!staged.Commit(true)) return Fail(CToolUtil::GetLastErrorCode());
  return true;
}

bool Append(const std::string& path, const std::string& content, mode_t newMode) {
  bool bCreated = false;
  const int fd = CSafeFile::OpenForWrite(path, true, newMode, bCreated);
  if (fd < 0) return Fail(CToolUtil::GetLastErrorCode());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0 ||
      !WriteAll(fd, content.data(), content.size())) {
    const int err = errno;
    ::close(fd);
    VEK_LOG(VEK_LOG_WARN, "cannot append to %s: %s", path.c_str(), strerror(err));
    return Fail(err);
  }
  if (!posixio::Close(fd)) return Fail(errno);
  return true;
}

}  // namespace

CFlushingWriter::CFlushingWriter(int fd) : m_nFd(fd) {}

// The content goes in pieces, and the disk write of each piece is started as soon as it is in
// the page cache, so that the final fsync finds most of the file already on its way instead of
// all of it. Writeback of a piece that is two pieces old is waited for, which also keeps the
// dirty pages of one large file bounded. The fsync stays the caller's: this only moves the disk
// work earlier, it promises nothing.
bool CFlushingWriter::Write(const char* data, size_t size) {
  while (size > 0) {
    const size_t room = kPiece - m_nPending;
    const size_t now = size < room ? size : room;
    if (!WriteAll(m_nFd, data, now)) return Fail(errno);
    data += now;
    size -= now;
    m_nPending += now;
    m_nWritten += now;
    if (m_nPending < kPiece) continue;
    const uint64_t pieceStart = m_nWritten - kPiece;
    // Only hints: a file system without them (or an error) leaves the work to the fsync.
    ::sync_file_range(m_nFd, static_cast<off64_t>(pieceStart), kPiece, SYNC_FILE_RANGE_WRITE);
    if (pieceStart >= 2 * kPiece) {
      ::sync_file_range(
          m_nFd, static_cast<off64_t>(pieceStart - 2 * kPiece), kPiece,
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
    m_nPending = 0;
  }
  return true;
}

CTimeUtil::CTimeUtil() : m_tTime(static_cast<time_t>(GetClock()->WallSeconds())) {}
CTimeUtil::CTimeUtil(time_t seconds) : m_tTime(seconds) {}
time_t CTimeUtil::ToTime_t() const { return m_tTime; }

bool CFileUtil::IsFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(errno);
  return S_ISREG(st.st_mode);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::string& content, uint64_t cap) {
  return ReadWhole(path, content, cap);
}

bool CFileUtil::ReadFullFile(const std::string& path, std::vector<signed char>& content,
                             uint64_t cap) {
  return ReadWhole(path, content, cap);
}

bool CFileUtil::ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                   size_t maxLines) {
  lines.clear();
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return Fail(errno);
  char* buffer = nullptr;
  size_t capacity = 0;
  bool bOk = true;
  try {
    while (lines.size() < maxLines) {
      ssize_t n = getline(&buffer, &capacity, file);
      if (n < 0) {
        if (ferror(file)) bOk = Fail(errno ? errno : EIO);
        break;
      }
      size_t len = static_cast<size_t>(n);
      if (len > 0 && buffer[len - 1] == '\n') --len;
      lines.emplace_back(buffer, len);
    }
  } catch (...) {
    bOk = Fail(ENOMEM);
  }
  free(buffer);
  fclose(file);
  return bOk;
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& content, bool bAppend) {
  return WriteNewFile(path, content, bAppend, 0644);
}

bool CFileUtil::WriteNewFile(const std::string& path, const std::string& content, bool bAppend,
                             uint32_t newFileMode) {
  if (path.empty()) return Fail(ENOENT);
  try {
    const mode_t mode = static_cast<mode_t>(newFileMode & 0777);
    return bAppend ? Append(path, content, mode) : AtomicReplace(path, content, mode);
  } catch (...) {
    return Fail(ENOMEM);
  }
}

bool CFileUtil::RemoveFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(errno);
  if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
  if (::unlink(path.c_str()) != 0) return Fail(errno);
  return true;
}

CTimeUtil CFileUtil::GetFileLastModifiedTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    Fail(errno);
    return CTimeUtil(0);
  }
  return CTimeUtil(st.st_mtime);
}

int64_t CFileUtil::GetFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    Fail(errno);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

bool CFileUtil::WriteForFlush(int fd, const char* data, size_t size) {
  return WriteAllForFlush(fd, data, size) || Fail(errno);
}

bool CDirUtil::IsDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(errno);
  return S_ISDIR(st.st_mode);
}

bool CDirUtil::MakeDirPath(const std::string& path) {
  if (path.empty()) return Fail(ENOENT);
  try {
    // Create each level from the top; an existing level (made by someone else meanwhile, too)
    // is fine as long as it is a directory.
    size_t pos = 0;
    while (pos != std::string::npos) {
      pos = path.find('/', pos + 1);
      std::string level = path.substr(0, pos);
      if (level.empty() || level.back() == '/') continue;
      if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) {
        const int err = errno;
        VEK_LOG(VEK_LOG_WARN, "cannot create directory %s: %s", level.c_str(), strerror(err));
        return Fail(err);
      }
    }
  } catch (...) {
    return Fail(ENOMEM);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(errno);
  if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR);
  return true;
}

}  // namespace vek
