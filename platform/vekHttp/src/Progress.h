// CProgress: how far one operation of the engine has got, for the process's progress observer
// (CHttpUtil::SetProgressObserver).
//
// The sinks tell it the bytes of the content so far (Set for one stream, Add for the parts of a
// ranged download) and the announced total; it passes them on at most ten times a second, and
// always when the content is complete. Without an observer it does nothing. Thread-safe: the
// parts of a ranged download report from their own threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// The observer of CHttpUtil::SetProgressObserver, or null.
IHttpProgressObserver* ProgressObserver();
void SetProgressObserverPointer(IHttpProgressObserver* observer);

class CProgress {
 public:
  explicit CProgress(const HttpUtilInfo& info);
  bool Active() const { return m_pObserver != nullptr; }
  void SetTotal(int64_t total);
  void Set(uint64_t bytes);
  void Add(int64_t bytes);

 private:
  void Report(uint64_t bytes);

  const HttpUtilInfo& m_info;
  IHttpProgressObserver* const m_pObserver;
  std::atomic<uint64_t> m_nBytes{0};
  std::atomic<int64_t> m_nTotal{-1};
  std::atomic<int64_t> m_nLastReportNs{0};
};

}  // namespace httpimpl
}  // namespace vek
