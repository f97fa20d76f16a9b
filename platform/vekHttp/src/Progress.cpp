#include "Progress.h"

#include <chrono>

namespace vek {
namespace httpimpl {

namespace {

std::atomic<IHttpProgressObserver*> g_pObserver{nullptr};
constexpr int64_t kReportEveryNs = 100000000;  // ten times a second

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

IHttpProgressObserver* ProgressObserver() { return g_pObserver.load(); }

void SetProgressObserverPointer(IHttpProgressObserver* observer) { g_pObserver.store(observer); }

CProgress::CProgress(const HttpUtilInfo& info) : m_info(info), m_pObserver(ProgressObserver()) {}

void CProgress::SetTotal(int64_t total) {
  if (m_pObserver != nullptr) m_nTotal.store(total);
}

void CProgress::Set(uint64_t bytes) {
  if (m_pObserver == nullptr) return;
  m_nBytes.store(bytes);
  Report(bytes);
}

void CProgress::Add(int64_t bytes) {
  if (m_pObserver == nullptr) return;
  Report(m_nBytes.fetch_add(static_cast<uint64_t>(bytes)) + static_cast<uint64_t>(bytes));
}

void CProgress::Report(uint64_t bytes) {
  const int64_t total = m_nTotal.load();
  const bool complete = total >= 0 && bytes >= static_cast<uint64_t>(total);
  const int64_t now = NowNs();
  int64_t last = m_nLastReportNs.load();
  if (!complete && now - last < kReportEveryNs) return;
  // One reporter per period; the content's end is always reported.
  if (!complete && !m_nLastReportNs.compare_exchange_strong(last, now)) return;
  if (complete) m_nLastReportNs.store(now);
  try {
    m_pObserver->OnProgress(m_info, bytes, total);
  } catch (...) {
    // An observer must not throw; if it does, the transfer carries on without this report.
  }
}

}  // namespace httpimpl
}  // namespace vek
