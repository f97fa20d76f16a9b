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
  std::vector<CURL*> idle;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    idle.swap(m_vecIdle);
  }
  // Handles first: a share object cannot be cleaned up while handles still use it.
  for (CURL* handle : idle) curl_easy_cleanup(handle);
  if (m_pShare) curl_share_cleanup(m_pShare);
}

CURL* CCurlPool::Acquire() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_vecIdle.empty()) {
      CURL* handle = m_vecIdle.back();  // the most recent one: its connection is the warmest
      m_vecIdle.pop_back();
      if (m_pShare) curl_easy_setopt(handle, CURLOPT_SHARE, m_pShare);
      return handle;
    }
  }
  if (!EnsureCurlGlobal()) return nullptr;
  CURL* handle = curl_easy_init();
  if (handle && m_pShare) curl_easy_setopt(handle, CURLOPT_SHARE, m_pShare);
  return handle;
}

void CCurlPool::Release(CURL* handle) {
  if (!handle) return;
  // Reset drops every option (and with it every pointer into the finished transfer) but keeps
  // the live connections and caches.
  curl_easy_reset(handle);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_vecIdle.size() < kMaxIdle) {
      m_vecIdle.push_back(handle);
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
