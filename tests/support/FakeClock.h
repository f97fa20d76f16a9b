// Test helper: the one fake clock of the tests and the benchmarks, behind the utility library's
// clock seam (vek::SetClock, vek/OSInfo.h).
//
// Tick and wall time move only when the test moves them or when something sleeps on the clock: a
// sleep advances both by its length at once, so minutes of clock run in microseconds. A thread
// that loops on its sleeps (the monitor's one-second cycle) would then spin; SetRealSleepMs()
// lets every sleep also last a real moment of at most that many milliseconds. Every operation
// may run on any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "vek/OSInfo.h"

namespace nivextest {

class FakeClock : public vek::IClock {
 public:
  explicit FakeClock(uint64_t tickMs = 0, int64_t wallSeconds = 1700000000)
      : m_nTickMs(tickMs), m_nWallMs(wallSeconds * 1000) {}

  uint64_t TickMs() override { return m_nTickMs.load(); }
  int64_t WallSeconds() override { return m_nWallMs.load() / 1000; }
  void SleepMs(uint64_t ms) override {
    AdvanceMs(ms);
    const uint64_t real = std::min<uint64_t>(ms, m_nRealSleepMs.load());
    if (real > 0) std::this_thread::sleep_for(std::chrono::milliseconds(real));
  }

  void SetTickSecond(uint64_t second) { m_nTickMs.store(second * 1000); }
  void SetWallSeconds(int64_t seconds) { m_nWallMs.store(seconds * 1000); }
  // Moves tick and wall time on together.
  void AdvanceMs(uint64_t ms) {
    m_nTickMs.fetch_add(ms);
    m_nWallMs.fetch_add(static_cast<int64_t>(ms));
  }
  void AdvanceSeconds(uint64_t seconds) { AdvanceMs(seconds * 1000); }
  // Every later sleep also waits for real, up to ms milliseconds (0, the default: never).
  void SetRealSleepMs(uint64_t ms) { m_nRealSleepMs.store(ms); }

 private:
  std::atomic<uint64_t> m_nTickMs;
  std::atomic<int64_t> m_nWallMs;
  std::atomic<uint64_t> m_nRealSleepMs{0};
};

// Installs a clock for the lifetime of the guard; the real clock is back afterwards.
class ScopedClock {
 public:
  explicit ScopedClock(vek::IClock* clock) { vek::SetClock(clock); }
  ~ScopedClock() { vek::SetClock(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace nivextest
