#include "vek/StagedFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "FileNames.h"
#include "PosixIo.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"
#include "vek/SafeFile.h"
#include "vek/ToolUtil.h"

namespace vek {

namespace {

constexpr char kLogSource[] = "StagedFile";
constexpr size_t kRandomDigits = filenames::kStagingRandomDigits;

// The objects whose staging file exists, for AbandonAll(). The lock also orders a rename or an
// unlink of one object against AbandonAll() on another thread.
CStdMutex& RegistryLock() {
  static CStdMutex s_lock;
  return s_lock;
}
std::set<CStagedFile*>& Registry() VEK_REQUIRES(RegistryLock()) {
  static std::set<CStagedFile*> s_registry;
  return s_registry;
}

bool Fail(int err) {
  CToolUtil::SetLastErrorCode(err);
  errno = err;
  return false;
}

bool LogFail(const std::string& target, const char* what, int err) {
  VEK_LOG(VEK_LOG_WARN, "cannot replace %s (%s): %s", target.c_str(), what, strerror(err));
  return Fail(err);
}

std::string RandomDigits() {
  unsigned char bytes[kRandomDigits / 2];
  size_t got = 0;
  posixio::ReadLoop(reinterpret_cast<char*>(bytes), sizeof(bytes), got,
                    [](char* part, size_t length) { return ::getrandom(part, length, 0); });
  if (got < sizeof(bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  char text[kRandomDigits + 1];
  for (size_t i = 0; i < sizeof(bytes); ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return std::string(text, kRandomDigits);
}

// True when name in dirFd is (without following a link) the file that st describes. Whoever may
// write the directory may rename a staging file away while it is written and put a file of
// their own at its name; that file must neither replace the target nor be removed as ours.
bool NameIsFile(int dirFd, const std::string& name, const struct stat& st) {
  struct stat now;
  return ::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Every staging file in use is locked (flock on its descriptor) from its creation to its rename
// or removal, so a process killed during a download leaves an unlocked one behind, which the
// next replacement of the same target removes. The lock is taken without waiting: the one who
// holds it is a download in progress (or a sweep about to remove the file).
enum class ELock { kHeld, kBusy, kUnsupported };

ELock TryLock(int fd) {
  if (posixio::RetryOnSignal([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
    return ELock::kHeld;
  }
  return errno == EWOULDBLOCK ? ELock::kBusy : ELock::kUnsupported;
}

// The file names in dirFd that are staging names of targetName.
std::vector<std::string> StagingNamesIn(int dirFd, const std::string& targetName) {
  std::vector<std::string> names;
  // A descriptor of its own: readdir moves the offset of the one it reads.
  const int listFd = posixio::OpenAtRetry(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return names;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return names;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    if (CStagedFile::IsStagingName(targetName, entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes the staging files of targetName in dirFd that no download holds: only names of the
// library's own pattern for that target, never through a link, only a file that the rule for a
// target accepts (a regular file of this user or of root with one link), and only while this
// call holds its lock, so a file that another process (or thread) is writing stays.
void SweepStale(int dirFd, const std::string& targetName, const std::string& target) {
  int removed = 0;
  for (const std::string& name : StagingNamesIn(dirFd, targetName)) {
    struct stat st;
    std::string why;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !CSafeFile::IsWritableRegularFile(st, why)) {
      continue;
    }
    const int fd = posixio::OpenAtRetry(dirFd, name.c_str(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held;
    if (::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
        TryLock(fd) == ELock::kHeld && NameIsFile(dirFd, name, held) &&
        ::unlinkat(dirFd, name.c_str(), 0) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  if (removed > 0) {
    VEK_LOG(VEK_LOG_INFO, "removed %d stale staging file%s of %s", removed, removed == 1 ? "" : "s",
            target.c_str());
  }
}

using posixio::WriteAll;

}  // namespace

CStagedFile::~CStagedFile() { Abandon(); }

bool CStagedFile::IsStagingName(const std::string& targetName, const std::string& name) {
  return filenames::IsStagingName(targetName, name);
}

bool CStagedFile::Open(const std::string& target, int& dirFd, std::string& name) {
  if (target.empty() || target.back() == '/') {
    VEK_LOG(VEK_LOG_WARN, "cannot replace '%s': not a file name", target.c_str());
    return Fail(EISDIR);
  }
  name = CToolUtil::GetFileName(target);
  if (name == "." || name == "..") {
    VEK_LOG(VEK_LOG_WARN, "cannot replace '%s': not a file name", target.c_str());
    return Fail(EISDIR);
  }
  const std::string dir = CToolUtil::GetFileDirPath(target);
  dirFd = posixio::OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return LogFail(target, "directory", errno);
  return true;
}

bool CStagedFile::CheckTarget(bool& bExists) {
  struct stat st;
  bExists = false;
  if (::fstatat(m_nDirFd, m_strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    return LogFail(m_strTarget, "target", errno);
  }
  bExists = true;
  std::string why;
  if (!CSafeFile::IsWritableRegularFile(st, why)) {
    const int err = errno;
    VEK_LOG(VEK_LOG_WARN, "refuse to replace %s: %s", m_strTarget.c_str(), why.c_str());
    return Fail(err);
  }
  // The new file stands in for the old one: same permissions (never set-uid, set-gid or
  // sticky, which a download must not inherit) and, where this process may give them, the same
  // owner and group.
  m_nMode = st.st_mode & 0777;
  m_bChown = ::geteuid() == 0;
  m_nUid = st.st_uid;
  m_nGid = st.st_gid;
  return true;
}

bool CStagedFile::OpenAndCheck(const std::string& target, const std::string* source,
                               bool& bExists) {
  m_strTarget = target;
  if (!Open(target, m_nDirFd, m_strName)) {
    Close();
    return false;
  }
  if (source != nullptr &&
      CToolUtil::GetFileDirPath(*source) != CToolUtil::GetFileDirPath(target)) {
    Close();
    VEK_LOG(VEK_LOG_WARN, "cannot replace %s: the new file is in another directory",
            target.c_str());
    return Fail(EXDEV);
  }
  if (!CheckTarget(bExists)) {
    Close();
    return false;
  }
  SweepStale(m_nDirFd, m_strName, m_strTarget);
  return true;
}

bool CStagedFile::Begin(const std::string& target, mode_t newMode) {
  Abandon();
  try {
    bool bExists = false;
    if (!OpenAndCheck(target, nullptr, bExists)) return false;
    if (!bExists) {
      m_nMode = newMode & ~CSafeFile::CurrentUmask() & 0777;
      m_bChown = false;
    }
    for (int attempt = 0; attempt < 16 && m_nFd < 0; ++attempt) {
      m_strStagingName = filenames::StagingName(m_strName, RandomDigits());
      const int fd = posixio::OpenAtRetry(m_nDirFd, m_strStagingName.c_str(),
                                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno != EEXIST) break;
        continue;
      }
      // A sweep of another process may have found the new file before it was locked: it then
      // holds the lock and removes the file, or has removed it already (a sweep only ever
      // unlinks). Then another name is taken. A file that was renamed away meanwhile is still
      // used: Commit() finds the name no longer holds it and refuses. (On a file system without
      // these locks nothing is ever swept.)
      const ELock lock = TryLock(fd);
      struct stat st;
      if (lock == ELock::kBusy ||
          (lock == ELock::kHeld && (::fstat(fd, &st) != 0 || st.st_nlink == 0))) {
        ::close(fd);
        errno = EEXIST;
        continue;
      }
      m_nFd = fd;
    }
    if (m_nFd < 0) {
      const int err = errno;
      m_strStagingName.clear();
      Close();
      return LogFail(target, "staging file", err);
    }
    Register();
    return true;
  } catch (...) {
    Abandon();
    return Fail(ENOMEM);
  }
}

bool CStagedFile::BeginWithFile(const std::string& target, const std::string& source) {
  Abandon();
  try {
    bool bExists = false;
    if (!OpenAndCheck(target, &source, bExists)) return false;
    bool bCreated = false;
    m_nFd = CSafeFile::OpenForWrite(source, false, 0, bCreated);
    if (m_nFd < 0) {
      Close();
      return false;
    }
    if (!bExists) {
      struct stat st;
      m_nMode = ::fstat(m_nFd, &st) == 0 ? (st.st_mode & 0777) : 0600;
      m_bChown = false;
    }
    m_strStagingName = CToolUtil::GetFileName(source);
    m_bAdopted = true;
    Register();
    return true;
  } catch (...) {
    Abandon();
    return Fail(ENOMEM);
  }
}

void CStagedFile::SetAccess(mode_t mode, gid_t group) {
  m_nMode = mode & 0777;
  m_bChown = group != static_cast<gid_t>(-1);
  m_nUid = static_cast<uid_t>(-1);  // fchown leaves the owner alone
  m_nGid = group;
  m_bOwnAccess = true;
}

bool CStagedFile::Truncate() {
  if (m_nFd < 0) return Fail(EBADF);
  // An empty file is left alone: truncating one that is empty already would make some file
  // systems (ext4) write all of its next content out when it is closed.
  struct stat st;
  if (::fstat(m_nFd, &st) != 0) return LogFail(m_strTarget, "truncate", errno);
  if ((st.st_size != 0 && ::ftruncate(m_nFd, 0) != 0) || ::lseek(m_nFd, 0, SEEK_SET) != 0) {
    return LogFail(m_strTarget, "truncate", errno);
  }
  return true;
}

bool CStagedFile::Append(const char* data, size_t size) {
  if (m_nFd < 0) return Fail(EBADF);
  if (!WriteAll(m_nFd, data, size)) return LogFail(m_strTarget, "write", errno);
  return true;
}

bool CStagedFile::Commit(bool bDurable) {
  if (m_nFd < 0) return Fail(EBADF);
  auto abandon = [this](const char* what, int err) {
    LogFail(m_strTarget, what, err);
    Abandon();
    return Fail(err);
  };
  if (bDurable && ::fsync(m_nFd) != 0) return abandon("flush", errno);
  // The target may have changed since Begin(): whatever stands there now must pass the same
  // rule, or it stays. A target that went away meanwhile is created with the mode found before.
  bool bExists = false;
  const mode_t mode = m_nMode;
  const bool bChown = m_bChown;
  const uid_t uid = m_nUid;
  const gid_t gid = m_nGid;
  if (!CheckTarget(bExists)) {
    const int err = CToolUtil::GetLastErrorCode();
    Abandon();
    return Fail(err);
  }
  if (!bExists || m_bOwnAccess) {
    m_nMode = mode;
    m_bChown = bChown;
    m_nUid = uid;
    m_nGid = gid;
  }
  if (m_bChown && ::fchown(m_nFd, m_nUid, m_nGid) != 0) return abandon("owner", errno);
  if (::fchmod(m_nFd, m_nMode) != 0) return abandon("mode", errno);
  struct stat written;
  if (::fstat(m_nFd, &written) != 0) return abandon("staging file", errno);
  // The lock stays until the rename is done (a sweep must not take the file in between), on a
  // second descriptor of the same open file, so that the close still reports a failed write.
  const int fd = m_nFd;
  const int lockFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct LockRelease {
    int nFd;
    ~LockRelease() {
      if (nFd >= 0) ::close(nFd);
    }
  } release{lockFd};
  m_nFd = -1;
  if (!posixio::Close(fd)) return abandon("close", errno);
  CStdLock guard(RegistryLock());
  if (m_strStagingName.empty()) {
    guard.Unlock();
    return abandon("rename", ECANCELED);
  }
  // Checked as late as possible: what is renamed is the file this object wrote (and its caller
  // verified), never one put at the staging name since. The planted file stays where it is.
  if (!NameIsFile(m_nDirFd, m_strStagingName, written)) {
    Registry().erase(this);
    m_strStagingName.clear();
    guard.Unlock();
    VEK_LOG(VEK_LOG_WARN, "refuse to replace %s: its staging file was replaced",
            m_strTarget.c_str());
    Close();
    return Fail(ESTALE);
  }
  if (::renameat(m_nDirFd, m_strStagingName.c_str(), m_nDirFd, m_strName.c_str()) != 0) {
    const int err = errno;
    guard.Unlock();
    return abandon("rename", err);
  }
  Registry().erase(this);
  m_strStagingName.clear();
  guard.Unlock();
  // The rename itself is made durable; its failure no longer endangers the content.
  if (bDurable) ::fsync(m_nDirFd);
  Close();
  return true;
}

void CStagedFile::Abandon() {
  struct stat written;
  const bool bKnown = m_nFd >= 0 && ::fstat(m_nFd, &written) == 0;
  {
    CStdLock guard(RegistryLock());
    Registry().erase(this);
    // A name that no longer holds the file this object wrote is someone else's now.
    if (!m_strStagingName.empty() && !m_bAdopted && m_nDirFd >= 0 &&
        (!bKnown || NameIsFile(m_nDirFd, m_strStagingName, written))) {
      ::unlinkat(m_nDirFd, m_strStagingName.c_str(), 0);
    }
    m_strStagingName.clear();
  }
  // Closed (and so unlocked) only now that the file is gone.
  Close();
}

void CStagedFile::AbandonAll() {
  CStdLock guard(RegistryLock());
  for (CStagedFile* staged : Registry()) {
    if (!staged->m_bAdopted && !staged->m_strStagingName.empty()) {
      ::unlinkat(staged->m_nDirFd, staged->m_strStagingName.c_str(), 0);
    }
    staged->m_strStagingName.clear();
  }
  Registry().clear();
}

void CStagedFile::RemoveStale(const std::string& target) {
  try {
    const std::string name = CToolUtil::GetFileName(target);
    if (target.empty() || target.back() == '/' || name == "." || name == "..") return;
    const std::string dir = CToolUtil::GetFileDirPath(target);
    const int dirFd = posixio::OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    SweepStale(dirFd, name, target);
    ::close(dirFd);
  } catch (...) {
  }
}

void CStagedFile::Register() {
  CStdLock guard(RegistryLock());
  Registry().insert(this);
}

void CStagedFile::Close() {
  if (m_nFd >= 0) ::close(m_nFd);
  m_nFd = -1;
  if (m_nDirFd >= 0) ::close(m_nDirFd);
  m_nDirFd = -1;
  m_bAdopted = false;
  m_bOwnAccess = false;
}

}  // namespace vek
