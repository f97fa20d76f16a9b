/*
 * Makes a uniquely named file beside a target, lends out its descriptor for writing, then renames
 * it over the target. Create must succeed first, because Truncate and Commit work on the
 * descriptor it opened. Commit is the last step, and the destructor removes whatever it did not
 * finish.
 */
#include "TempTarget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace vek {
namespace httpimpl {

namespace {

// The process's umask, read without changing it (umask() would race with other threads).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "Umask:") == 0) {
      // The field is octal text: "0022" after the tab gives 022.
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
    }
  }
  return 022;
}

}  // namespace

CTempTarget::~CTempTarget() {
  if (m_nFd >= 0) ::close(m_nFd);
  if (!m_bCommitted && !m_strTemp.empty()) ::unlink(m_strTemp.c_str());
}

bool CTempTarget::Create(const std::string& target, int& err) {
  if (target.empty() || target.back() == '/') {
    err = EISDIR;
    return false;
  }
  m_strTarget = target;
  std::vector<char> name(target.begin(), target.end());
  const std::string suffix = ".XXXXXX.part";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  // The 5 is the length of ".part", which mkostemps must skip to find the XXXXXX it overwrites in
  // name.
  int fd = mkostemps(name.data(), 5, O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  m_nFd = fd;
  m_strTemp = name.data();
  return true;
}

bool CTempTarget::Truncate(int& err) {
  // ftruncate leaves the file offset alone; without the seek, the next write would leave a
  // zero-filled gap.
  if (::ftruncate(m_nFd, 0) != 0 || ::lseek(m_nFd, 0, SEEK_SET) != 0) {
    err = errno;
    return false;
  }
  return true;
}

bool CTempTarget::Commit(int& err) {
  struct stat existing;
  // mkostemps creates the file as 0600, so the mode must be set; a new target under umask 027 gets
  // 0640.
  mode_t mode = (::stat(m_strTarget.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
                    ? (existing.st_mode & 07777)
                    : (0644 & ~CurrentUmask());
  if (::fchmod(m_nFd, mode) != 0) {
    err = errno;
    return false;
  }
  int fd = m_nFd;
  // Cleared before close, so the destructor cannot close a number another thread may have reused.
  m_nFd = -1;
  if (::close(fd) != 0) {
    err = errno;
    return false;
  }
  if (::rename(m_strTemp.c_str(), m_strTarget.c_str()) != 0) {
    err = errno;
    return false;
  }
  m_bCommitted = true;
  return true;
}

}  // namespace httpimpl
}  // namespace vek
