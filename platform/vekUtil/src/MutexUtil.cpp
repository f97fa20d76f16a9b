// Locks and their scoped guards: thin wrappers over the standard library's mutexes.
#include "vek/MutexUtil.h"

namespace vek {

// Wraps an exclusive mutex and a shared/exclusive lock, and pairs each with guards that lock in
// their constructor and unlock in their destructor. A guard refers to the caller's lock, so that
// lock must outlive it.
CMutexUtil::CMutexUtil() = default;
CMutexUtil::~CMutexUtil() = default;
void CMutexUtil::Lock() { m_mutex.lock(); }
void CMutexUtil::Unlock() { m_mutex.unlock(); }
// Returns at once instead of waiting; after true the caller owes an Unlock().
bool CMutexUtil::TryLock() { return m_mutex.try_lock(); }

CMutexLockUtil::CMutexLockUtil(CMutexUtil& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
CMutexLockUtil::~CMutexLockUtil() { m_mutex.Unlock(); }

CReadWriteLockUtil::CReadWriteLockUtil() = default;
CReadWriteLockUtil::~CReadWriteLockUtil() = default;
// Readers may hold the lock together, but not alongside a writer.
void CReadWriteLockUtil::ReadLock() { m_lock.lock_shared(); }
void CReadWriteLockUtil::ReadUnlock() { m_lock.unlock_shared(); }
void CReadWriteLockUtil::WriteLock() { m_lock.lock(); }
void CReadWriteLockUtil::WriteUnlock() { m_lock.unlock(); }

CReadLockUtil::CReadLockUtil(CReadWriteLockUtil& lock) : m_lock(lock) { m_lock.ReadLock(); }
CReadLockUtil::~CReadLockUtil() { m_lock.ReadUnlock(); }

CWriteLockUtil::CWriteLockUtil(CReadWriteLockUtil& lock) : m_lock(lock) { m_lock.WriteLock(); }
CWriteLockUtil::~CWriteLockUtil() { m_lock.WriteUnlock(); }

}  // namespace vek
