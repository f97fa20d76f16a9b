#include "CurlPool.h"

namespace vek {
namespace httpimpl {

bool EnsureCurlGlobal() {
  // curl_global_init is not thread-safe and must run before any other libcurl call. It is
  // never undone: other code of the process may still use libcurl while static objects die.
  static const bool s_bOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return s_bOk;
}

CCurlPool::CCurlPool() {
  if (!EnsureCurlGlobal()) return;
  m_pShare = curl_share_init();
  if (!m_pShare) return;
  curl_share_setopt(m_pShare, CURLSHOPT_LOCKFUNC, &CCurlPool::LockShare);
  curl_share_setopt(m_pShare, CURLSHOPT_UNLOCKFUNC, &CCurlPool::UnlockShare);
  curl_share_setopt(m_pShare, CURLSHOPT_USERDATA, this);
  curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CCurlPool::~CCurlPool() {
  std::vector<PoolEntry> idle;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    idle.swap(m_vecIdle);
  }
  // Handles first: a share object cannot be cleaned up while handles still use it.
  for (const PoolEntry& entry : idle) curl_easy_cleanup(entry.pHandle);
  if (m_pShare) curl_share_cleanup(m_pShare);
}

PoolEntry CCurlPool::Acquire() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_vecIdle.empty()) {
      // The most recent one: its connection is the warmest. A reset keeps it attached to the
      // share object, as it keeps its connections.
      PoolEntry entry = m_vecIdle.back();
      m_vecIdle.pop_back();
      return entry;
    }
  }
  PoolEntry entry;
  if (!EnsureCurlGlobal()) return entry;
  entry.pHandle = curl_easy_init();
  if (entry.pHandle && m_pShare) curl_easy_setopt(entry.pHandle, CURLOPT_SHARE, m_pShare);
  return entry;
}

void CCurlPool::Release(PoolEntry entry, bool bDirty) {
  if (!entry.pHandle) return;
  CURL* handle = entry.pHandle;
  if (bDirty) {
    curl_easy_reset(handle);
    entry.bPrimed = false;
  } else {
    // The transfer's own buffers and records are gone; so must be every pointer to them.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_vecIdle.size() < kMaxIdle) {
      m_vecIdle.push_back(entry);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void CCurlPool::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CCurlPool*>(self)->m_shareLocks[data].lock();
}

void CCurlPool::UnlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<CCurlPool*>(self)->m_shareLocks[data].unlock();
}

}  // namespace httpimpl
}  // namespace vek
