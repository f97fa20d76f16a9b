// Locks with scoped guards.
//
// CMutexUtil is re-entrant: the thread that holds it may take it again (and must release it as
// often); the analysis does not know that and reports a second hold, so the code of these
// libraries takes it once and calls the functions that need it held (VEK_REQUIRES) inside.
// CReadWriteLockUtil has a shared side (many readers) and an exclusive side (one writer); it is not
// re-entrant. Guards take the lock in their constructor and release it in their destructor; they
// cannot be copied.
//
// Every type here carries the annotations of vek/ThreadAnnotations.h, so that clang checks the
// members they guard. CStdMutex and CStdSharedMutex are the standard mutexes under names the
// analysis knows (the same types, so a class keeps its layout and a condition variable waits on
// them), held through CStdLock, CStdSharedLock and CStdExclusiveLock, which are inline: they add
// nothing to the library's interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "vek/ThreadAnnotations.h"
#include "vek/VekExport.h"

namespace vek {

class VEK_CAPABILITY("mutex") VEK_UTIL_API CMutexUtil {
 public:
  CMutexUtil();
  ~CMutexUtil();
  void Lock() VEK_ACQUIRE();
  void Unlock() VEK_RELEASE();
  bool TryLock() VEK_TRY_ACQUIRE(true);

  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;

 private:
  std::recursive_mutex m_mutex;
};

class VEK_SCOPED_CAPABILITY VEK_UTIL_API CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil& mutex) VEK_ACQUIRE(mutex);
  ~CMutexLockUtil() VEK_RELEASE();
  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  CMutexUtil& m_mutex;
};

class VEK_CAPABILITY("mutex") VEK_UTIL_API CReadWriteLockUtil {
 public:
  CReadWriteLockUtil();
  ~CReadWriteLockUtil();
  void ReadLock() VEK_ACQUIRE_SHARED();
  void ReadUnlock() VEK_RELEASE_SHARED();
  void WriteLock() VEK_ACQUIRE();
  void WriteUnlock() VEK_RELEASE();

  CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
  CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

 private:
  std::shared_mutex m_lock;
};

// Shared side of a CReadWriteLockUtil for the guard's lifetime.
class VEK_SCOPED_CAPABILITY VEK_UTIL_API CReadLockUtil {
 public:
  explicit CReadLockUtil(CReadWriteLockUtil& lock) VEK_ACQUIRE_SHARED(lock);
  ~CReadLockUtil() VEK_RELEASE();
  CReadLockUtil(const CReadLockUtil&) = delete;
  CReadLockUtil& operator=(const CReadLockUtil&) = delete;

 private:
  CReadWriteLockUtil& m_lock;
};

// Exclusive side of a CReadWriteLockUtil for the guard's lifetime.
class VEK_SCOPED_CAPABILITY VEK_UTIL_API CWriteLockUtil {
 public:
  explicit CWriteLockUtil(CReadWriteLockUtil& lock) VEK_ACQUIRE(lock);
  ~CWriteLockUtil() VEK_RELEASE();
  CWriteLockUtil(const CWriteLockUtil&) = delete;
  CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

 private:
  CReadWriteLockUtil& m_lock;
};

// std::mutex itself (not re-entrant), under a name the analysis knows.
using CStdMutex VEK_CAPABILITY("mutex") = std::mutex;
// std::shared_mutex: a shared side for many readers, an exclusive side for one writer.
using CStdSharedMutex VEK_CAPABILITY("mutex") = std::shared_mutex;

// Exclusive hold of a CStdMutex for the guard's lifetime. Unlock() and Lock() let it go and take
// it again inside the scope; the waits on a condition variable let it go while they wait.
class VEK_SCOPED_CAPABILITY CStdLock {
 public:
  explicit CStdLock(CStdMutex& mutex) VEK_ACQUIRE(mutex) : m_lock(mutex) {}
  ~CStdLock() VEK_RELEASE() {}
  void Lock() VEK_ACQUIRE() { m_lock.lock(); }
  void Unlock() VEK_RELEASE() { m_lock.unlock(); }
  void Wait(std::condition_variable& condition) { condition.wait(m_lock); }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& condition,
                         const std::chrono::duration<Rep, Period>& timeout) {
    return condition.wait_for(m_lock, timeout);
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& condition,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(m_lock, deadline);
  }
  CStdLock(const CStdLock&) = delete;
  CStdLock& operator=(const CStdLock&) = delete;

 private:
  std::unique_lock<std::mutex> m_lock;
};

// Shared side of a CStdSharedMutex for the guard's lifetime, or until Unlock().
class VEK_SCOPED_CAPABILITY CStdSharedLock {
 public:
  explicit CStdSharedLock(CStdSharedMutex& mutex) VEK_ACQUIRE_SHARED(mutex) : m_lock(mutex) {}
  ~CStdSharedLock() VEK_RELEASE() {}
  void Unlock() VEK_RELEASE() { m_lock.unlock(); }
  CStdSharedLock(const CStdSharedLock&) = delete;
  CStdSharedLock& operator=(const CStdSharedLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> m_lock;
};

// Exclusive side of a CStdSharedMutex for the guard's lifetime.
class VEK_SCOPED_CAPABILITY CStdExclusiveLock {
 public:
  explicit CStdExclusiveLock(CStdSharedMutex& mutex) VEK_ACQUIRE(mutex) : m_lock(mutex) {}
  ~CStdExclusiveLock() VEK_RELEASE() {}
  CStdExclusiveLock(const CStdExclusiveLock&) = delete;
  CStdExclusiveLock& operator=(const CStdExclusiveLock&) = delete;

 private:
  std::lock_guard<std::shared_mutex> m_lock;
};

}  // namespace vek
