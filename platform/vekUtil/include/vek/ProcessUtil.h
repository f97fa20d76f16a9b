// Facts about processes and threads, read from /proc, and the resource limit of the current
// process.
//
// Units, fixed for every caller:
//   - CPU usage: percent, rounded to the nearest whole percent. Outside Solaris mode a share of
//     one CPU (a process that keeps two CPUs busy reads 200); in Solaris mode a share of all the
//     CPUs the process can use together, GetCpuCapacity() (at most 100).
//   - CPU time (process and thread): milliseconds of user plus system time. The process figure
//     is cut to 32 bits and wraps after about 49.7 days of CPU time.
//   - IO rates: KB (1024 bytes) per second, averaged over the time since the same thread's
//     previous reading of the same process (or, for devices, of the same device). Process rates
//     count the bytes that the process caused to be read from or written to storage
//     (/proc/PID/io read_bytes and write_bytes), not reads and writes of pipes or sockets.
//   - Memory: the resident set size (VmRSS) in KB.
//
// The process util keeps, per reading thread and process id (per device for the devices), the
// previous reading of the CPU counters and of the IO counters, so that each reading reports the
// rate since the same thread's reading before. The object is shared by the whole process, but
// two readers on two threads (two resource monitors, say, each on its own thread) never see each
// other's readings: each gets the figures of its own span.
//
// Seams: SetProcessUtil() and SetResourceLimitUtil() install a replacement object (a test's fake
// facts); null restores the real one. The replacement is not owned and must outlive its use.
//
// Thread-safe; no operation throws. Failures are answered with the value each operation names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vek/VekExport.h"

// IO rates of one process, KB per second since the previous reading of that process.
struct ProcessIORate {
  uint32_t nRead = 0;   // read from storage
  uint32_t nWrite = 0;  // written to storage
};
static_assert(sizeof(ProcessIORate) == 8, "ProcessIORate is two 32-bit rates");
static_assert(offsetof(ProcessIORate, nWrite) == 4, "ProcessIORate::nWrite follows nRead");

// IO of one block device (a whole disk, not a partition) since the previous reading of that
// device, across all processes.
struct SysIORate {
  uint32_t nReadRate = 0;   // KB per second read
  uint32_t nWriteRate = 0;  // KB per second written
  uint32_t nReadOps = 0;    // reads completed per second
  uint32_t nWriteOps = 0;   // writes completed per second
  uint32_t nRate = 0;       // KB per second read and written together
  uint32_t nBusy = 0;       // percent of the time the device had IO in flight, 0 to 100
};
static_assert(offsetof(SysIORate, nRate) == 16, "SysIORate::nRate sits at byte offset 16");

namespace vek {

// The process facts. GetProcessUtil() hands out one shared object; a test derives from this
// class, overrides what it wants to steer and installs the object with SetProcessUtil(). The
// base operations are the real /proc readers, so a partial fake forwards the rest to /proc.
class VEK_UTIL_API CProcessUtil {
 public:
  CProcessUtil();
  virtual ~CProcessUtil();

  // Id of the current process (never cached, so it is right in a forked child).
  virtual int GetCurrentPid();

  // Selects how later CPU percentages are expressed (see the units above). Process-wide.
  virtual void SetSolarisMode(bool solarisMode);

  // CPU usage of the process since this thread's previous reading of the same pid; the first
  // reading (or one of a new process that reuses the pid) gives the mean since the process
  // started. -1 when the process cannot be read.
  virtual long GetProcessCpuUsage(long pid);

  // Cumulative CPU time of the process in ms, cut to 32 bits. 4294967295 (all bits set) when the
  // process cannot be read, which callers treat as "no reading".
  virtual unsigned int GetProcessCpuTime(unsigned int pid);

  // Fills rate (read and write rates of the process) and one entry per block device into
  // devices (existing entries are overwritten), since this thread's previous reading. A device
  // that never completed any IO since boot is left out. The first reading of a pid or a device
  // reports rates of 0. False, with rate
  // untouched, when the process's IO counters cannot be read; the devices are filled anyway.
  virtual bool GetProcessIORate(long pid, ProcessIORate& rate,
                                std::map<std::string, SysIORate>& devices);

  // Resident set size in KB; 0 when the process cannot be read (or has no memory of its own).
  virtual int GetProcessMemory(long pid);

  // Ids of all threads of the process, ascending; empty when the process cannot be read.
  virtual std::vector<long> GetProcessThreads(long pid);

  // Number of open descriptors of the current process; 0 when they cannot be listed.
  virtual int GetFdCount();

  // CPU time (user plus system) that thread tid of process pid has used, in ms; 0 when the
  // thread cannot be read (it ended, say). CThreadInfo::GetTreadCpuTime answers through it.
  virtual unsigned long GetThreadCpuTime(long pid, long tid);

  CProcessUtil(const CProcessUtil&) = delete;
  CProcessUtil& operator=(const CProcessUtil&) = delete;

 private:
  struct Impl;
  Impl* m_pImpl;
};

// The process util: the installed replacement, else the real one. Never null.
VEK_UTIL_API CProcessUtil* GetProcessUtil();
VEK_UTIL_API void SetProcessUtil(CProcessUtil* util);

// The resource limit of the current process: a cgroup (version 2) directory named by a process
// setting, SetLimitGroupPath(). CheckProcessLimit() makes sure the current process is a member of
// the group: when the group's "cgroup.procs" does not list the process, it writes the process id
// into it (which moves every thread of the process into the group).
//
// GetResourceLimitUtil() gives null while no group is set, so callers skip the check.
class VEK_UTIL_API CResourceLimitUtil {
 public:
  CResourceLimitUtil();
  virtual ~CResourceLimitUtil();

  // True only when this call wrote the process id into the group. False when the process is in
  // the group already, when no group is set, or when the group cannot be read or written (that
  // failure is logged with the path and the system error).
  virtual bool CheckProcessLimit();

  // The group directory, an absolute path such as "/sys/fs/cgroup/agent". Empty means none.
  static void SetLimitGroupPath(const std::string& path);
  static std::string GetLimitGroupPath();

  CResourceLimitUtil(const CResourceLimitUtil&) = delete;
  CResourceLimitUtil& operator=(const CResourceLimitUtil&) = delete;
};

// The installed replacement; else the real util while a group is set; else null.
VEK_UTIL_API CResourceLimitUtil* GetResourceLimitUtil();
VEK_UTIL_API void SetResourceLimitUtil(CResourceLimitUtil* util);

// The limits of the cgroup (version 2) that the current process runs in, as a container or a
// service manager sets them. A limit on any group between the process's own group and the root
// of the hierarchy binds the process, so each figure is the tightest along that path. Read afresh
// on every call (a group's settings change, and the process may be moved); where the hierarchy
// is mounted is looked up once, in /proc/self/mountinfo. Thread-safe; nothing throws.

// The CPUs the process can use, the divisor of the Solaris-mode percentages and of the load per
// CPU: the online CPUs, or, where a "cpu.max" quota applies, quota / period when that is fewer,
// kept as a fraction (1.5 for a quota of 150000 per 100000) and never below 1. The calling
// thread's CPU affinity plays no part, so every thread gets the same figure.
VEK_UTIL_API double GetCpuCapacity();

// The "memory.max" that applies to the process, in KB (rounded down, at least 1); 0 when none
// applies: no cgroup2 hierarchy, "max" all the way up, or files that cannot be read.
VEK_UTIL_API uint64_t GetCgroupMemoryMaxKb();

// Seam: the hierarchy to read (a directory laid out like a cgroup2 mount) and the file that names
// the process's group in it (laid out like /proc/self/cgroup, whose "0::/path" line counts).
// An empty mountDir restores the mounted hierarchy and /proc/self/cgroup.
VEK_UTIL_API void SetCgroupPaths(const std::string& mountDir, const std::string& cgroupFile);

class VEK_UTIL_API CThreadInfo {
 public:
  // CPU time (user plus system) that thread tid of process pid has used, in ms; 0 when the
  // thread cannot be read. Asks GetProcessUtil(), so an installed fake answers it too.
  static unsigned long GetTreadCpuTime(long pid, long tid);
};

}  // namespace vek
