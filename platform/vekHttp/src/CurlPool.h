// CCurlPool: the easy handles of one engine object, kept between transfers so that a stream of
// requests to one server reuses its connection (and TLS session) instead of paying a new
// handshake each time.
//
// Each idle handle keeps its own connection cache; all handles of the pool share one DNS cache
// and one TLS session cache through a share object whose locks are the pool's.
//
// Handing a handle back: a handle that ran a transfer with options beyond the common set
// (a body, a range, a buffer size: "dirty") is reset, which drops every option but keeps its
// connections and caches. A handle that only ran with the common set (a plain GET) keeps its
// options, so the next transfer need not set the unchanging ones again ("primed"); every option
// that can differ between two such transfers is set by every transfer (ApplyCommonOptions), and
// the pointers into the finished transfer are cleared on the way back. Either way an idle handle
// holds no pointer into a finished transfer.
//
// Thread-safety: Acquire and Release may be called from any thread; a handle belongs to the
// thread that acquired it until it is released. Failure: Acquire gives a null handle when
// libcurl cannot make one. The pool must outlive every handle it gave out.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <vector>

namespace vek {
namespace httpimpl {

// curl_global_init, once per process and thread-safely; true when libcurl is usable.
bool EnsureCurlGlobal();

struct PoolEntry {
  CURL* pHandle = nullptr;
  bool bPrimed = false;  // the common unchanging options are set
};

class CCurlPool {
 public:
  CCurlPool();
  ~CCurlPool();
  CCurlPool(const CCurlPool&) = delete;
  CCurlPool& operator=(const CCurlPool&) = delete;

  PoolEntry Acquire();
  void Release(PoolEntry entry, bool bDirty);

 private:
  static void LockShare(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
  static void UnlockShare(CURL* handle, curl_lock_data data, void* self);

  // Idle handles beyond this number are closed with their connections.
  static constexpr size_t kMaxIdle = 32;

  std::mutex m_lock;                 // guards m_vecIdle
  std::vector<PoolEntry> m_vecIdle;  // guarded by m_lock
  CURLSH* m_pShare = nullptr;        // DNS and TLS session caches; set once in the constructor
  std::mutex m_shareLocks[CURL_LOCK_DATA_LAST];  // one per kind of shared data
};

// A handle of the pool for one scope. A transfer that sets an option beyond the common set
// calls MarkDirty() first.
class CPooledHandle {
 public:
  explicit CPooledHandle(CCurlPool& pool) : m_pool(pool), m_entry(pool.Acquire()) {}
  ~CPooledHandle() {
    if (m_entry.pHandle) m_pool.Release(m_entry, m_bDirty);
  }
  CPooledHandle(const CPooledHandle&) = delete;
  CPooledHandle& operator=(const CPooledHandle&) = delete;

  CURL* Get() const { return m_entry.pHandle; }
  bool Primed() const { return m_entry.bPrimed; }
  void MarkPrimed() { m_entry.bPrimed = true; }
  void MarkDirty() { m_bDirty = true; }

 private:
  CCurlPool& m_pool;
  PoolEntry m_entry;
  bool m_bDirty = false;
};

}  // namespace httpimpl
}  // namespace vek
