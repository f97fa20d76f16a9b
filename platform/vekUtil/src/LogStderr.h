// CLogStderr: standard error as a destination of the logger (CLogMessage), with its level and
// the journal's priority prefix.
//
// When standard error is the journal's stream (JOURNAL_STREAM names its device and inode, as
// systemd sets it for a service), each line there starts with the syslog priority of its level
// in the "<N>" form of sd-daemon(3) and leaves out the time stamp and level, which the journal
// records itself. Lines are written whole under the object's lock, since
// standard error may be a pipe where concurrent long writes could interleave, and never raise
// SIGPIPE (LogWrite.h). A write that fails sets the level to 0 (nothing more goes there) and
// appends one notice to the caller's failures.
//
// Thread-safe; throws only std::bad_alloc.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"

namespace vek {
namespace logimpl {

class CLogStderr {
 public:
  CLogStderr();

  int Level() const { return m_nLevel.load(std::memory_order_relaxed); }
  void SetLevel(int level) { m_nLevel.store(level < 0 ? 0 : level, std::memory_order_relaxed); }
  // Looks again whether standard error is the journal's stream (it may have been redirected, or
  // the variable inherited, since the object was made).
  void DetectJournal();
  bool IsJournal() const { return m_bJournal.load(std::memory_order_relaxed); }

  // Writes line (with its line break) when level is at or below the threshold.
  void Write(int level, const std::string& line, std::vector<std::string>& failures)
      VEK_EXCLUDES(m_lock);

 private:
  CStdMutex m_lock;  // serializes the writes
  std::atomic<int> m_nLevel{VEK_LOG_WARN};
  std::atomic<bool> m_bJournal;  // lines start with "<N>"
};

}  // namespace logimpl
}  // namespace vek
