// Locks with scoped guards.
//
// CMutexUtil is re-entrant: the thread that holds it may take it again (and must release it as
// often). CReadWriteLockUtil has a shared side (many readers) and an exclusive side (one
// writer); it is not re-entrant. Guards take the lock in their constructor and release it in
// their destructor; they cannot be copied.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "vek/VekExport.h"

namespace vek {

class VEK_UTIL_API CMutexUtil {
 public:
  CMutexUtil();
  ~CMutexUtil();
  void Lock();
  void Unlock();
  bool TryLock();

  CMutexUtil(const CMutexUtil&) = delete;
  CMutexUtil& operator=(const CMutexUtil&) = delete;

 private:
  std::recursive_mutex m_mutex;
};

class VEK_UTIL_API CMutexLockUtil {
 public:
  explicit CMutexLockUtil(CMutexUtil& mutex);
  ~CMutexLockUtil();
  CMutexLockUtil(const CMutexLockUtil&) = delete;
  CMutexLockUtil& operator=(const CMutexLockUtil&) = delete;

 private:
  CMutexUtil& m_mutex;
};

class VEK_UTIL_API CReadWriteLockUtil {
 public:
  CReadWriteLockUtil();
  ~CReadWriteLockUtil();
  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

  CReadWriteLockUtil(const CReadWriteLockUtil&) = delete;
  CReadWriteLockUtil& operator=(const CReadWriteLockUtil&) = delete;

 private:
  std::shared_mutex m_lock;
};

// Shared side of a CReadWriteLockUtil for the guard's lifetime.
class VEK_UTIL_API CReadLockUtil {
 public:
  explicit CReadLockUtil(CReadWriteLockUtil& lock);
  ~CReadLockUtil();
  CReadLockUtil(const CReadLockUtil&) = delete;
  CReadLockUtil& operator=(const CReadLockUtil&) = delete;

 private:
  CReadWriteLockUtil& m_lock;
};

// Exclusive side of a CReadWriteLockUtil for the guard's lifetime.
class VEK_UTIL_API CWriteLockUtil {
 public:
  explicit CWriteLockUtil(CReadWriteLockUtil& lock);
  ~CWriteLockUtil();
  CWriteLockUtil(const CWriteLockUtil&) = delete;
  CWriteLockUtil& operator=(const CWriteLockUtil&) = delete;

 private:
  CReadWriteLockUtil& m_lock;
};

}  // namespace vek
