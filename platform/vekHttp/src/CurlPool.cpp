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
  std::vector<CURLM*> idle;
  {
    CStdLock guard(m_lock);
    idle.swap(m_vecIdle);
  }
  // Multi handles first: they close their connections, which may still use the share.
  for (CURLM* multi : idle) curl_multi_cleanup(multi);
  if (m_pShare) curl_share_cleanup(m_pShare);
}

PoolEntry CCurlPool::Acquire() {
  PoolEntry entry;
  if (!EnsureCurlGlobal()) return entry;
  {
    CStdLock guard(m_lock);
    if (!m_vecIdle.empty()) {
      // The most recent one: its connection is the warmest.
      entry.pMulti = m_vecIdle.back();
      m_vecIdle.pop_back();
    }
  }
  if (!entry.pMulti) entry.pMulti = curl_multi_init();
  entry.pHandle = curl_easy_init();
  if (entry.pHandle && m_pShare) curl_easy_setopt(entry.pHandle, CURLOPT_SHARE, m_pShare);
  return entry;
}

void CCurlPool::Release(PoolEntry entry) {
  // Perform took the easy handle off the multi handle; it goes, its connection stays.
  if (entry.pHandle) curl_easy_cleanup(entry.pHandle);
  if (!entry.pMulti) return;
  {
    CStdLock guard(m_lock);
    if (m_vecIdle.size() < kMaxIdle) {
      m_vecIdle.push_back(entry.pMulti);
      return;
    }
  }
  curl_multi_cleanup(entry.pMulti);
}

void CCurlPool::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CCurlPool*>(self)->m_shareLocks[data].lock();
}

void CCurlPool::UnlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<CCurlPool*>(self)->m_shareLocks[data].unlock();
}

}  // namespace httpimpl
}  // namespace vek
