#include "LogStderr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "LogFormat.h"
#include "LogWrite.h"

namespace vek {
namespace logimpl {

namespace {

// The syslog priority (sd-daemon(3)) of a level: fatal 2 (critical), error 3, warning 4,
// info 6, debug and trace 7.
char JournalPriority(int level) {
  static const char kPriority[] = {'7', '2', '3', '4', '6', '7', '7'};
  return level >= 0 && level <= 6 ? kPriority[level] : '7';
}

// The device and inode of a JOURNAL_STREAM value ("dev:ino", nothing after it).
bool ParseJournalStream(const char* value, unsigned long long& device, unsigned long long& inode) {
  char tail = 0;
  return sscanf(value, "%llu:%llu%c", &device, &inode, &tail) == 2;
}

// True when standard error is the journal's stream: systemd sets JOURNAL_STREAM to the device
// and inode ("dev:ino") of the socket it connects standard error to, and the variable may have
// been inherited by a process whose standard error went elsewhere since.
bool StderrIsJournal() {
  const char* value = getenv("JOURNAL_STREAM");
  if (value == nullptr || *value == '\0') return false;
  unsigned long long device = 0, inode = 0;
  if (!ParseJournalStream(value, device, inode)) return false;
  struct stat st;
  return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

CLogStderr::CLogStderr() : m_bJournal(StderrIsJournal()) {}

void CLogStderr::DetectJournal() { m_bJournal.store(StderrIsJournal(), std::memory_order_relaxed); }

void CLogStderr::Write(int level, const std::string& line, std::vector<std::string>& failures) {
  if (level > Level()) return;
  CStdLock guard(m_lock);
  if (level > Level()) return;  // dropped meanwhile
  int error = 0;
  if (m_bJournal.load(std::memory_order_relaxed)) {
    // The journal stamps each line with its own time and files it at the priority: the line
    // starts at its thread id.
    const size_t tid = line.find(kThreadIdMark);
    std::string prefixed = std::string("<") + JournalPriority(level) + ">";
    prefixed.append(line, tid == std::string::npos ? 0 : tid, std::string::npos);
    error = WriteLine(STDERR_FILENO, prefixed, true);
  } else {
    error = WriteLine(STDERR_FILENO, line, true);
  }
  if (error != 0) {
    m_nLevel.store(0, std::memory_order_relaxed);
    failures.push_back("standard error failed (" + ErrorText(error) +
                       "): no more log lines go there");
  }
}

}  // namespace logimpl
}  // namespace vek
