// CLogFile: the log file as a destination of the logger (CLogMessage), with size-based rotation.
//
// The file is opened for appending without following a symbolic link at its name and without
// blocking on a FIFO: a name that someone else could plant must not take root's log lines. A
// regular file must be one of this user (or root) with no other hard link; a character device
// (a terminal, /dev/null) is taken as it is; anything else is refused. When the next line would
// take the file beyond its cap, it is renamed to "<path>.1" (the older ones moving up, the oldest
// dropped; FileNames.h) and a new file is started.
//
// Each line of a regular file is one append, which the kernel keeps whole, written under the
// shared side of the object's lock, so threads that log at once do not wait for each other;
// opening, rotating, closing and the writes to anything that is not a regular file take the
// exclusive side. A write or rotation that fails closes the file (the level becomes 0) and
// appends one notice to the caller's failures; it logs nothing itself, since it runs inside the
// logger.
//
// Thread-safe; throws only std::bad_alloc.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vek/MutexUtil.h"

namespace vek {
namespace logimpl {

class CLogFile {
 public:
  CLogFile() = default;
  ~CLogFile();
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // 0 while no file is open.
  int Level() const { return m_nLevel.load(std::memory_order_relaxed); }

  // Opens path (creating it, 0644 less the umask) in place of the current file. False with why
  // set, and nothing changed, when it cannot be opened.
  bool Open(const std::string& path, int level, uint64_t maxBytes, unsigned maxFiles,
            std::string& why) VEK_EXCLUDES(m_lock);
  // Closes the file and forgets its path.
  void Close() VEK_EXCLUDES(m_lock);

  // Appends line (with its line break) when level is at or below the threshold.
  void Write(int level, const std::string& line, std::vector<std::string>& failures)
      VEK_EXCLUDES(m_lock);

 private:
  void Use(int fd) VEK_REQUIRES(m_lock);
  void CloseLocked() VEK_REQUIRES(m_lock);
  bool RotateDue(size_t lineSize) const VEK_REQUIRES_SHARED(m_lock);
  bool Rotate() VEK_REQUIRES(m_lock);
  void Fail(uint64_t generation, int error, std::vector<std::string>& failures)
      VEK_REQUIRES(m_lock);

  CStdSharedMutex m_lock;
  std::atomic<int> m_nLevel{0};
  int m_nFd VEK_GUARDED_BY(m_lock) = -1;
  uint64_t m_nGeneration VEK_GUARDED_BY(m_lock) = 0;  // grows with every open and close
  bool m_bRegular VEK_GUARDED_BY(m_lock) = true;      // a regular file cannot raise SIGPIPE
  std::string m_strPath VEK_GUARDED_BY(m_lock);
  std::atomic<uint64_t> m_nSize{0};
  uint64_t m_nMaxBytes VEK_GUARDED_BY(m_lock) = 0;
  unsigned m_nMaxFiles VEK_GUARDED_BY(m_lock) = 0;
};

}  // namespace logimpl
}  // namespace vek
