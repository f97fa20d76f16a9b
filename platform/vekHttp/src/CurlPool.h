// CCurlPool: the transfer slots of one engine object. Every transfer gets a fresh easy handle,
// run on a kept multi handle, so that a stream of requests to one server still reuses its
// connection: the connections stay in the multi handle's cache between transfers. All slots
// share one DNS cache and one TLS session cache through a share object whose locks are the
// pool's.
//
// Why not keep the easy handles themselves: libcurl 7.88 remembers, per easy handle, the last
// header line it stored, and joins a folded first header line of the next answer to it after
// it has freed it. Any server (or anyone on the path of a plain HTTP transfer) could thus make a
// kept easy handle write into freed memory. A fresh easy handle has no such memory; the multi
// handle keeps no header.
//
// Thread-safety: Acquire and Release may be called from any thread; a slot belongs to the
// thread that acquired it until it is released. Failure: Acquire gives a null easy handle when
// libcurl cannot make one (and a null multi handle when only that failed: the transfer then
// runs on its own). The pool must outlive every slot it gave out.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <vector>

#include "vek/MutexUtil.h"

namespace vek {
namespace httpimpl {

// curl_global_init, once per process and thread-safely; true when libcurl is usable.
bool EnsureCurlGlobal();

struct PoolEntry {
  CURL* pHandle = nullptr;  // fresh for each transfer
  CURLM* pMulti = nullptr;  // kept, with its connections
};

class CCurlPool {
 public:
  CCurlPool();
  ~CCurlPool();
  CCurlPool(const CCurlPool&) = delete;
  CCurlPool& operator=(const CCurlPool&) = delete;

  PoolEntry Acquire() VEK_EXCLUDES(m_lock);
  void Release(PoolEntry entry) VEK_EXCLUDES(m_lock);

 private:
  static void LockShare(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
  static void UnlockShare(CURL* handle, curl_lock_data data, void* self);

  // Idle multi handles beyond this number are closed with their connections.
  static constexpr size_t kMaxIdle = 32;

  CStdMutex m_lock;
  std::vector<CURLM*> m_vecIdle VEK_GUARDED_BY(m_lock);
  CURLSH* m_pShare = nullptr;  // DNS and TLS session caches; set once in the constructor
  // One per kind of shared data. libcurl takes and releases them in two callbacks, a hold that
  // no scope of ours sees, so they stay plain mutexes.
  std::mutex m_shareLocks[CURL_LOCK_DATA_LAST];
};

// A slot of the pool for one scope.
class CPooledHandle {
 public:
  explicit CPooledHandle(CCurlPool& pool) : m_pool(pool), m_entry(pool.Acquire()) {}
  ~CPooledHandle() { m_pool.Release(m_entry); }
  CPooledHandle(const CPooledHandle&) = delete;
  CPooledHandle& operator=(const CPooledHandle&) = delete;

  CURL* Get() const { return m_entry.pHandle; }
  CURLM* Multi() const { return m_entry.pMulti; }

 private:
  CCurlPool& m_pool;
  PoolEntry m_entry;
};

}  // namespace httpimpl
}  // namespace vek
