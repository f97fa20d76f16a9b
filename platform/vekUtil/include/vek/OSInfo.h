// Facts about the system, the tick clock and the seams that tests replace.
#pragma once

#include <cstdint>
#include <string>

#include "vek/VekExport.h"

namespace vek {

class VEK_UTIL_API COSInfo {
 public:
  // Number of CPUs this process may run on (its affinity mask); at least 1.
  static int GetCpuCount();

  // id receives the ID= value of os-release (quotes removed, letter case kept), other the
  // VERSION_ID= value. Both empty and false when the file cannot be read or holds no ID=.
  static bool GetLinuxOSInfo(std::string& id, std::string& other);

  // Seam: the os-release file to read. Empty restores the default (/etc/os-release, then
  // /usr/lib/os-release).
  static void SetOsReleasePath(const std::string& path);
};

class VEK_UTIL_API CSleepUtil {
 public:
  // Gives the CPU away for a moment (a yield and a short sleep of 1 ms), so that a long
  // computation in a loop keeps its share of the CPU low.
  static void SleepToLimitCpu();
};

// The clock seam, the one clock face of the libraries: vek::GetClock(). The real clock is the
// default; a test installs a fake with SetClock() to run minutes of clock in microseconds, and
// restores the real one with SetClock(nullptr). The library's monitor, statistics, sleeps and
// CTimeUtil() read time through it.
//
// Two users read the real clocks directly, on purpose: the HTTP engine measures its time limits,
// its stall limit and its progress intervals on std::chrono::steady_clock, because they bound
// real waits on real sockets (libcurl waits in real time whatever a fake clock says, so a fake
// must neither stretch nor cut them); and the logger stamps records with the real wall clock, so
// a test's fake time never appears in a log line. CGetTickClock below is an older face of this
// seam, kept for the callers built against it.
class VEK_UTIL_API IClock {
 public:
  virtual ~IClock();
  virtual uint64_t TickMs() = 0;      // monotonic milliseconds
  virtual int64_t WallSeconds() = 0;  // seconds since the epoch
  virtual void SleepMs(uint64_t ms) = 0;
};

VEK_UTIL_API void SetClock(IClock* clock);  // not owned; null = the real clock
VEK_UTIL_API IClock* GetClock();            // never null

class VEK_UTIL_API CGetTickClock {
 public:
  static CGetTickClock* GetInstance();
  // Monotonic milliseconds (through the clock seam).
  uint64_t GetTickCount() const;
  // Tick second: GetTickCount() / 1000.
  uint64_t GetTickSecond() const;
};

}  // namespace vek
