#include "BodyTee.h"

namespace vek {
namespace httpimpl {

CBodyTee::CBodyTee(CStagedFile* staged)
    : m_pStaged(staged != nullptr && staged->IsActive() ? staged : nullptr),
      m_writer(m_pStaged != nullptr ? m_pStaged->Fd() : -1) {
  if (m_pStaged != nullptr && !m_pStaged->Truncate()) m_bFailed = true;
}

CBodyTee::~CBodyTee() { StopWriter(); }

void CBodyTee::Restart() {
  if (m_pStaged == nullptr) return;
  StopWriter();
  m_bFollowing = false;
  m_pData = nullptr;
  m_nPublished = 0;
  m_nFollowed = 0;
  m_nWritten = 0;
  m_bFailed = !m_pStaged->Truncate();
  m_writer = CFlushingWriter(m_pStaged->Fd());
}

void CBodyTee::Grew(const char* data, size_t size, bool stable) {
  if (m_pStaged == nullptr || m_bFailed) return;
  if (stable && (m_bFollowing || m_nWritten == 0)) {
    if (!m_bFollowing) {
      m_pData = data;
      m_bFollowing = true;
      {
        CStdLock guard(m_lock);  // no writer runs yet; the hold is for the analysis
        m_bStop = false;
      }
      try {
        m_thread = std::thread(&CBodyTee::Follow, this);
      } catch (...) {
        m_bFollowing = false;  // no thread: write here instead
      }
    }
    if (m_bFollowing) {
      // Paired with the writer's idle flag: either it sees this size, or this sees it idle.
      m_nPublished.store(size);
      if (m_bIdle.load()) {
        CStdLock guard(m_lock);
        m_wake.notify_one();
      }
      return;
    }
  }
  if (m_bFollowing) Detach();
  if (size > m_nWritten && !m_writer.Write(data + m_nWritten, size - m_nWritten)) {
    m_bFailed = true;
    return;
  }
  m_nWritten = size;
}

void CBodyTee::Follow() {
  for (;;) {
    const size_t published = m_nPublished.load();
    const size_t done = m_nFollowed.load();
    if (published > done) {
      if (!m_writer.Write(m_pData + done, published - done)) {
        m_bFailed = true;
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

void CBodyTee::StopWriter() {
  if (!m_thread.joinable()) return;
  {
    CStdLock guard(m_lock);
    m_bStop = true;
  }
  m_wake.notify_one();
  m_thread.join();
}

void CBodyTee::Detach() {
  if (!m_bFollowing) return;
  StopWriter();  // it writes everything published before it stops
  m_bFollowing = false;
  m_nWritten = m_nFollowed.load();
  m_pData = nullptr;
}

bool CBodyTee::Finish(size_t size) {
  if (m_pStaged == nullptr) return false;
  if (m_bFollowing) Detach();
  return !m_bFailed && m_nWritten == size && m_writer.Written() == size;
}

}  // namespace httpimpl
}  // namespace vek
