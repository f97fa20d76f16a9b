#include "BodyFollower.h"

namespace vek {
namespace httpimpl {

void CBodyFollower::Grew(const char* data, size_t size, bool stable) {
  if (m_bFailed.load()) return;
  if (stable && !m_bFollowing) {
    // The thread takes over from what was worked through here.
    m_pData = data;
    m_nFollowed.store(m_nDone);
    m_nPublished.store(m_nDone);
    {
      CStdLock guard(m_lock);  // no thread runs yet; the hold is for the analysis
      m_bStop = false;
    }
    try {
      m_thread = std::thread(&CBodyFollower::Follow, this);
      m_bFollowing = true;
    } catch (...) {
      m_pData = nullptr;  // no thread: the work runs here instead
    }
  }
  if (m_bFollowing) {
    if (stable && data == m_pData) {
      // Paired with the thread's idle flag: either it sees this size, or this sees it idle.
      m_nPublished.store(size);
      if (m_bIdle.load()) {
        CStdLock guard(m_lock);
        m_wake.notify_one();
      }
      return;
    }
    Detach();
  }
  if (size > m_nDone && !m_work(data + m_nDone, size - m_nDone)) {
    m_bFailed.store(true);
    return;
  }
  m_nDone = size;
}

void CBodyFollower::Follow() {
  for (;;) {
    const size_t published = m_nPublished.load();
    const size_t done = m_nFollowed.load();
    if (published > done) {
      if (!m_work(m_pData + done, published - done)) {
        m_bFailed.store(true);
        return;
      }
      m_nFollowed.store(published);
      continue;
    }
    CStdLock guard(m_lock);
    m_bIdle.store(true);
    while (!(m_bStop || m_nPublished.load() > m_nFollowed.load())) guard.Wait(m_wake);
    m_bIdle.store(false);
    if (m_bStop && m_nPublished.load() <= m_nFollowed.load()) return;
  }
}

void CBodyFollower::StopThread() {
  if (!m_thread.joinable()) return;
  {
    CStdLock guard(m_lock);
    m_bStop = true;
  }
  m_wake.notify_one();
  m_thread.join();
}

void CBodyFollower::Detach() {
  if (!m_bFollowing) return;
  StopThread();  // it works through everything published before it stops
  m_bFollowing = false;
  m_nDone = m_nFollowed.load();
  m_pData = nullptr;
}

void CBodyFollower::Restart() {
  StopThread();
  m_bFollowing = false;
  m_pData = nullptr;
  m_nDone = 0;
  m_nPublished.store(0);
  m_nFollowed.store(0);
  m_bFailed.store(false);
}

size_t CBodyFollower::Finish() {
  Detach();
  return m_nDone;
}

}  // namespace httpimpl
}  // namespace vek
