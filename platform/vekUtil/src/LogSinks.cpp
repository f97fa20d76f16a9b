#include "LogSinks.h"

namespace vek {
namespace logimpl {

void CLogSinkSet::Add(ILogSink* sink) {
  CStdLock guard(m_lock);
  for (ILogSink* s : m_vecSinks) {
    if (s == sink) return;
  }
  m_vecSinks.push_back(sink);
  RecomputeLevel();
}

void CLogSinkSet::Remove(ILogSink* sink) {
  CStdLock guard(m_lock);
  for (auto it = m_vecSinks.begin(); it != m_vecSinks.end(); ++it) {
    if (*it == sink) {
      m_vecSinks.erase(it);
      break;
    }
  }
  RecomputeLevel();
}

void CLogSinkSet::RecomputeLevel() {
  int level = 0;
  for (ILogSink* sink : m_vecSinks) {
    const int l = sink->GetLevel();
    if (l > level) level = l;
  }
  m_nLevel.store(level, std::memory_order_relaxed);
}

void CLogSinkSet::Deliver(LogRecord& record, const char* source, const std::string& line,
                          size_t textStart, std::vector<std::string>& failures) {
  const int level = record.eLevel;
  if (level > Level()) return;
  CStdLock guard(m_lock);
  bool bFilled = false;
  for (auto it = m_vecSinks.begin(); it != m_vecSinks.end();) {
    ILogSink* sink = *it;
    if (level > sink->GetLevel()) {
      ++it;
      continue;
    }
    if (!bFilled) {
      bFilled = true;
      try {
        record.strSource = source != nullptr ? source : "";
        record.strText.assign(line, textStart, std::string::npos);
      } catch (...) {
        return;  // out of memory: the sinks lose this record
      }
    }
    try {
      sink->Write(record, line);
      ++it;
    } catch (...) {
      // The logger and the caller carry on without it.
      it = m_vecSinks.erase(it);
      RecomputeLevel();
      failures.push_back("a log sink failed (it threw): removed, no more log lines go there");
    }
  }
}

}  // namespace logimpl
}  // namespace vek
