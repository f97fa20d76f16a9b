/*
 * Checks the mutex and the read-write lock through their scope guards and by contention between
 * real threads. Exclusion is shown by what a second thread can or cannot do while the first holds
 * the lock, and by a count that must come out exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vek/MutexUtil.h"

namespace {

// A thread of its own is needed: the mutex is reentrant, so TryLock by the holder would succeed
// and tell nothing.
bool TryFromOtherThread(vek::CMutexUtil& mutex) {
  bool taken = false;
  std::thread other([&] {
    taken = mutex.TryLock();
    if (taken) mutex.Unlock();
  });
  other.join();
  return taken;
}

TEST(MutexUtilTest, MutexIsReentrantForItsHolder) {
  vek::CMutexUtil mutex;
  {
    vek::CMutexLockUtil outer(mutex);
    vek::CMutexLockUtil inner(mutex);  // the holder takes it again without blocking
    EXPECT_TRUE(mutex.TryLock());
    mutex.Unlock();
    EXPECT_FALSE(TryFromOtherThread(mutex));
  }
  EXPECT_TRUE(TryFromOtherThread(mutex));

  mutex.Lock();
  mutex.Lock();
  mutex.Unlock();
  EXPECT_FALSE(TryFromOtherThread(mutex));  // released once of twice: still held
  mutex.Unlock();
  EXPECT_TRUE(TryFromOtherThread(mutex));
}

TEST(MutexUtilTest, ReadersShareWritersExclude) {
  vek::CReadWriteLockUtil lock;
  // Two readers inside at once: each waits, bounded, for the other to arrive.
  std::atomic<int> inside{0};
  std::atomic<bool> bothSeen{true};
  auto reader = [&] {
    vek::CReadLockUtil guard(lock);
    inside.fetch_add(1);
    int spins = 0;
    // Gives up after about 5 seconds (5000 sleeps of 1 ms), so a lock that admits one reader fails
    // the test instead of hanging it.
    while (inside.load() < 2 && spins++ < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (inside.load() < 2) bothSeen = false;
  };
  std::thread r1(reader), r2(reader);
  r1.join();
  r2.join();
  EXPECT_TRUE(bothSeen.load());

  // A writer waits until the reader is gone.
  std::atomic<bool> written{false};
  std::thread writer;
  {
    vek::CReadLockUtil guard(lock);
    writer = std::thread([&] {
      vek::CWriteLockUtil w(lock);
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A writer that starts late leaves this false too, so timing cannot fail the check by chance.
    EXPECT_FALSE(written.load());
  }
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(MutexUtilTest, WriteGuardSerialisesUpdates) {
  vek::CReadWriteLockUtil lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        vek::CWriteLockUtil guard(lock);
        // A plain long: without exclusion, increments could get lost and 8 * 10000 would not be
        // reached.
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  vek::CReadLockUtil guard(lock);
  EXPECT_EQ(counter, 80000);
}

}  // namespace
