#include "PartQueue.h"

#include <algorithm>

namespace vek {
namespace httpimpl {

bool CPartQueue::Take(Part& part) {
  CStdLock guard(m_lock);
  if (m_bFailed) return false;
  if (!m_retries.empty()) {
    part = m_retries.front();
    m_retries.pop_front();
    return true;
  }
  if (m_nNext >= m_nTotal) return false;
  part = Part();
  part.nFirst = m_nNext;
  part.nLength = std::min(m_nPartSize, m_nTotal - m_nNext);
  m_nNext += part.nLength;
  return true;
}

void CPartQueue::Retry(const Part& part) {
  CStdLock guard(m_lock);
  m_retries.push_back(part);
}

void CPartQueue::Done(const Part& part) {
  CStdLock guard(m_lock);
  m_completed[part.nFirst] = part.nLength;
  for (auto it = m_completed.begin(); it != m_completed.end() && it->first == m_nDone;
       it = m_completed.erase(it)) {
    m_nDone += it->second;
  }
  m_digest.Advance(m_nDone);
}

bool CPartQueue::Fail(const Outcome& outcome, bool ignored) {
  CStdLock guard(m_lock);
  if (m_bFailed) return false;
  m_bFailed = true;
  m_bIgnored = ignored;
  m_failure = outcome;
  return true;
}

bool CPartQueue::Failed(Outcome& outcome, bool& ignored) {
  CStdLock guard(m_lock);
  outcome = m_failure;
  ignored = m_bIgnored;
  return m_bFailed;
}

}  // namespace httpimpl
}  // namespace vek
