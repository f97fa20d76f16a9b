// Lock annotations that clang's -Wthread-safety checks at compile time; other compilers see
// nothing (every macro expands to nothing where the attribute is unknown), so the annotations
// change neither the code nor the layout of a class.
//
// A member names the lock that guards it, a function the locks it needs or must not hold:
//
//   vek::CStdMutex m_lock;
//   std::vector<int> m_vecItems VEK_GUARDED_BY(m_lock);
//   void AddLocked(int item) VEK_REQUIRES(m_lock);
//   void Add(int item) VEK_EXCLUDES(m_lock);
//
// The lock types of vek/MutexUtil.h carry the capability side. A build configured with
// -DNIVEX_THREAD_SAFETY=ON (clang) turns every breach into an error (docs/build.md).
#pragma once

#if defined(__has_attribute)
#if __has_attribute(capability) && __has_attribute(guarded_by)
#define VEK_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef VEK_THREAD_ANNOTATION
#define VEK_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks. On a guard class: it holds a lock for its lifetime.
#define VEK_CAPABILITY(name) VEK_THREAD_ANNOTATION(capability(name))
#define VEK_SCOPED_CAPABILITY VEK_THREAD_ANNOTATION(scoped_lockable)

// On a member or variable: read only while holding lock (shared or exclusive), written only
// while holding it exclusively. PT_: the same for what the pointer points to.
#define VEK_GUARDED_BY(lock) VEK_THREAD_ANNOTATION(guarded_by(lock))
#define VEK_PT_GUARDED_BY(lock) VEK_THREAD_ANNOTATION(pt_guarded_by(lock))

// On a lock: the order in which it is taken with others.
#define VEK_ACQUIRED_BEFORE(...) VEK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VEK_ACQUIRED_AFTER(...) VEK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the locks (exclusively, or at least shared), or does not.
#define VEK_REQUIRES(...) VEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VEK_REQUIRES_SHARED(...) VEK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VEK_EXCLUDES(...) VEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes or releases the locks (no argument: the object itself), or tries to
// take them and answers the first argument when it did.
#define VEK_ACQUIRE(...) VEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VEK_ACQUIRE_SHARED(...) VEK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VEK_RELEASE(...) VEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VEK_RELEASE_SHARED(...) VEK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VEK_TRY_ACQUIRE(...) VEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VEK_TRY_ACQUIRE_SHARED(...) \
  VEK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// On a function: it answers the lock named (for a lock reached through a call).
#define VEK_RETURN_CAPABILITY(lock) VEK_THREAD_ANNOTATION(lock_returned(lock))

// On a function whose locking the analysis cannot follow (a lock taken in one callback and
// released in another); say why beside it.
#define VEK_NO_THREAD_SAFETY_ANALYSIS VEK_THREAD_ANNOTATION(no_thread_safety_analysis)
