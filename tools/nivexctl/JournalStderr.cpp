#include "JournalStderr.h"

#include <unistd.h>

#include <iostream>
#include <streambuf>
#include <string>

#include "PosixIo.h"
#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"

namespace nivexctl {

namespace {

thread_local int t_nPriority = CJournalStderr::kInfo;

// Collects each line and writes it whole, after its priority.
class CJournalLines : public std::streambuf {
 protected:
  int overflow(int c) override VEK_EXCLUDES(m_lock) {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override VEK_EXCLUDES(m_lock) {
    vek::CStdLock guard(m_lock);
    for (std::streamsize i = 0; i < size; ++i) {
      if (m_strLine.empty() && !m_bMidLine) {
        m_strLine = "<" + std::to_string(t_nPriority) + ">";
      }
      m_strLine.push_back(data[i]);
      if (data[i] == '\n') {
        WriteLocked();
        m_bMidLine = false;
      }
    }
    return size;
  }

  // A flush in the middle of a line sends what there is; the rest follows without a prefix.
  int sync() override VEK_EXCLUDES(m_lock) {
    vek::CStdLock guard(m_lock);
    if (!m_strLine.empty()) {
      WriteLocked();
      m_bMidLine = true;
    }
    return 0;
  }

 private:
  void WriteLocked() VEK_REQUIRES(m_lock) {
    // A standard error that fails loses the line, as it would without the prefix.
    vek::posixio::WriteAll(STDERR_FILENO, m_strLine.data(), m_strLine.size());
    m_strLine.clear();
  }

  vek::CStdMutex m_lock;
  std::string m_strLine VEK_GUARDED_BY(m_lock);
  bool m_bMidLine VEK_GUARDED_BY(m_lock) = false;  // the line's start (and prefix) is out already
};

}  // namespace

void CJournalStderr::Install() {
  if (!vek::CLogMessage::GetInstance()->IsStderrJournal()) return;
  // Never destroyed: std::cerr may be written during static destruction.
  static CJournalLines* lines = new CJournalLines();
  std::cerr.rdbuf(lines);
  // Flushed at each line's end and on demand, not after every piece of a line.
  std::cerr.unsetf(std::ios_base::unitbuf);
}

CJournalStderr::CPriority::CPriority(int priority) : m_nPrevious(t_nPriority) {
  t_nPriority = priority;
}

CJournalStderr::CPriority::~CPriority() { t_nPriority = m_nPrevious; }

}  // namespace nivexctl
