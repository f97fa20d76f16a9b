// Test helper: the one recording sink of the resource monitor's events (IResourceMonitorEvent),
// for the tests and the benchmarks.
//
// Every event is counted; it is also kept, with its arguments and the name of the thread that
// raised it, unless KeepEvents(false) (a benchmark running a million cycles wants the count
// only). fnAfterEvent, when set, runs after each event on the thread that raised it: a test
// calls back into the monitor from there, or notes when the event came. Thread-safe.
#pragma once

#include <sys/prctl.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ResourceMonitor.h"

namespace nivextest {

inline std::string CurrentThreadName() {
  char name[32] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// One received event.
struct Event {
  std::string strName;              // "OnCpuHigh", ...
  long nValue1 = 0;                 // the first numeric argument
  long nValue2 = 0;                 // the second numeric argument (thread id, limit, ...)
  std::vector<unsigned int> vecIO;  // OnIOHigh: maxRead, maxWrite, read, write
  std::string strText;              // watcher text or hang report
  std::string strThread;            // name of the thread that raised it
};

inline Event MakeEvent(const char* name, long value1 = 0, long value2 = 0) {
  Event event;
  event.strName = name;
  event.nValue1 = value1;
  event.nValue2 = value2;
  return event;
}

class RecordingSink : public IResourceMonitorEvent {
 public:
  void OnCpuHigh(unsigned int cpu) override { Add(MakeEvent("OnCpuHigh", static_cast<long>(cpu))); }
  void OnCpuHighTriggered(long cpu, long threadId) override {
    Add(MakeEvent("OnCpuHighTriggered", cpu, threadId));
  }
  void OnMemoryHigh(unsigned int limitKb) override {
    Add(MakeEvent("OnMemoryHigh", static_cast<long>(limitKb)));
  }
  void OnIOHigh(unsigned int maxRead, unsigned int maxWrite, unsigned int read, unsigned int write,
                const std::string& watcherInfo) override {
    Event event = MakeEvent("OnIOHigh");
    event.vecIO = {maxRead, maxWrite, read, write};
    event.strText = watcherInfo;
    Add(event);
  }
  void OnFdCountHigh(unsigned int fdCount) override {
    Add(MakeEvent("OnFdCountHigh", static_cast<long>(fdCount)));
  }
  void OnThreadHang(unsigned int threadId, const std::string& message) override {
    Event event = MakeEvent("OnThreadHang", static_cast<long>(threadId));
    event.strText = message;
    Add(event);
  }
  void OnCpuLoadHigh(float load) override {
    Event event = MakeEvent("OnCpuLoadHigh");
    event.nValue1 = static_cast<long>(load * 100.0f + 0.5f);  // hundredths
    Add(event);
  }

  void KeepEvents(bool keep) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bKeep = keep;
  }
  // Every event received, kept or not.
  uint64_t Total() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_nTotal;
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecEvents;
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> names;
    for (const auto& event : m_vecEvents) names.push_back(event.strName);
    return names;
  }
  size_t Count(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const auto& event : m_vecEvents) n += event.strName == name ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecEvents.clear();
  }

  // Called after each event is counted (and kept), on the thread that raised it.
  std::function<void(const Event&)> fnAfterEvent;

 private:
  void Add(Event event) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      ++m_nTotal;
      if (m_bKeep) {
        event.strThread = CurrentThreadName();
        m_vecEvents.push_back(event);
      }
    }
    if (fnAfterEvent) fnAfterEvent(event);
  }

  mutable std::mutex m_lock;
  bool m_bKeep = true;             // guarded by m_lock
  uint64_t m_nTotal = 0;           // guarded by m_lock
  std::vector<Event> m_vecEvents;  // guarded by m_lock
};

}  // namespace nivextest
