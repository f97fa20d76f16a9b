// CCurlPool: the easy handles of one engine object, kept between transfers so that a stream of
// requests to one server reuses its connection (and TLS session) instead of paying a new
// handshake each time.
//
// Each idle handle keeps its own connection cache; all handles of the pool share one DNS cache
// and one TLS session cache through a share object whose locks are the pool's. A handle is reset
// when it is given back, so an idle handle holds no pointer into a finished transfer, while its
// connections, DNS entries and sessions stay.
//
// Thread-safety: Acquire and Release may be called from any thread; a handle belongs to the
// thread that acquired it until it is released. Failure: Acquire gives nullptr when libcurl
// cannot make a handle. The pool must outlive every handle it gave out.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <vector>

namespace vek {
namespace httpimpl {

// curl_global_init, once per process and thread-safely; true when libcurl is usable.
bool EnsureCurlGlobal();

class CCurlPool {
 public:
  CCurlPool();
  ~CCurlPool();
  CCurlPool(const CCurlPool&) = delete;
  CCurlPool& operator=(const CCurlPool&) = delete;

  CURL* Acquire();
  void Release(CURL* handle);

 private:
  static void LockShare(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
  static void UnlockShare(CURL* handle, curl_lock_data data, void* self);

  // Idle handles beyond this number are closed with their connections.
  static constexpr size_t kMaxIdle = 32;

  std::mutex m_lock;             // guards m_vecIdle
  std::vector<CURL*> m_vecIdle;  // guarded by m_lock
  CURLSH* m_pShare = nullptr;    // DNS and TLS session caches; set once in the constructor
  std::mutex m_shareLocks[CURL_LOCK_DATA_LAST];  // one per kind of shared data
};

// A handle of the pool for one scope.
class CPooledHandle {
 public:
  explicit CPooledHandle(CCurlPool& pool) : m_pool(pool), m_pHandle(pool.Acquire()) {}
  ~CPooledHandle() {
    if (m_pHandle) m_pool.Release(m_pHandle);
  }
  CPooledHandle(const CPooledHandle&) = delete;
  CPooledHandle& operator=(const CPooledHandle&) = delete;

  CURL* Get() const { return m_pHandle; }

 private:
  CCurlPool& m_pool;
  CURL* m_pHandle;
};

}  // namespace httpimpl
}  // namespace vek
