// CLogSinkSet: the extra destinations of the logger (CLogMessage), the ILogSink objects that
// callers add (tests install one to see every record).
//
// The set does not own its sinks. Each is called with the set's lock held, one at a time, so a
// Remove() that returns has waited for a Write() in progress and the caller may destroy the
// sink. A sink that throws is removed at once and one notice appended to the caller's failures.
//
// Thread-safe; throws nothing but std::bad_alloc from Add().
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"

namespace vek {
namespace logimpl {

class CLogSinkSet {
 public:
  // The highest threshold among the sinks; 0 while there is none.
  int Level() const { return m_nLevel.load(std::memory_order_relaxed); }

  void Add(ILogSink* sink) VEK_EXCLUDES(m_lock);
  void Remove(ILogSink* sink) VEK_EXCLUDES(m_lock);

  // Hands one finished line (without its line break) to the sinks whose threshold takes its
  // level. record holds everything but its source name and text; the sinks' copy of those two
  // is made (from line, whose text starts at textStart) only when some sink takes the record.
  void Deliver(LogRecord& record, const char* source, const std::string& line, size_t textStart,
               std::vector<std::string>& failures) VEK_EXCLUDES(m_lock);

 private:
  void RecomputeLevel() VEK_REQUIRES(m_lock);

  CStdMutex m_lock;
  std::atomic<int> m_nLevel{0};
  std::vector<ILogSink*> m_vecSinks VEK_GUARDED_BY(m_lock);
};

}  // namespace logimpl
}  // namespace vek
