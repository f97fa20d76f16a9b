#include "vek/ProcessUtil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include "ProcFiles.h"
#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"

namespace vek {

namespace {

constexpr char kLogSource[] = "ProcessUtil";

// Histories of processes that are no longer read are dropped once a map grows past this size,
// so that a caller that reads many short-lived pids does not make the util grow without end.
constexpr size_t kMaxHistory = 1024;
constexpr uint64_t kStaleNs = 600ull * 1000000000ull;

uint32_t SaturateU32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// KB per second from a byte count over a span of nanoseconds.
uint32_t KbPerSecond(uint64_t bytes, uint64_t spanNs) {
  if (spanNs == 0) return 0;
  return SaturateU32(static_cast<double>(bytes) / 1024.0 * 1e9 / static_cast<double>(spanNs));
}

uint32_t PerSecond(uint64_t count, uint64_t spanNs) {
  if (spanNs == 0) return 0;
  return SaturateU32(static_cast<double>(count) * 1e9 / static_cast<double>(spanNs));
}

template <class Map>
void PruneHistory(Map& history, uint64_t nowNs) {
  if (history.size() <= kMaxHistory) return;
  for (auto it = history.begin(); it != history.end();) {
    if (nowNs - it->second.nTimeNs > kStaleNs) {
      it = history.erase(it);
    } else {
      ++it;
    }
  }
  if (history.size() > kMaxHistory) history.clear();
}

// The number of the calling thread as a reader of the util, never reused within the process.
// The histories are kept per reader: two monitors, each on its own thread, then each get the
// rates since their own previous reading, not since the other's.
uint64_t ReaderId() {
  static std::atomic<uint64_t> s_nNext{1};
  thread_local const uint64_t t_nId = s_nNext.fetch_add(1);
  return t_nId;
}

template <class Key>
using ReaderKey = std::pair<uint64_t, Key>;

std::string ProcPath(long pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

void LogException(const char* operation, const char* what) {
  VEK_LOG(VEK_LOG_ERROR, "%s failed: %s", operation, what);
}

}  // namespace

// Hidden, like everything of the library that is not its interface.
struct __attribute__((visibility("hidden"))) CProcessUtil::Impl {
  struct CpuHistory {
    uint64_t nStartTicks = 0;
    uint64_t nTicks = 0;
    uint64_t nTimeNs = 0;
  };
  struct IoHistory {
    uint64_t nReadBytes = 0;
    uint64_t nWriteBytes = 0;
    uint64_t nTimeNs = 0;
  };
  struct DiskHistory {
    uint64_t nReads = 0;
    uint64_t nReadSectors = 0;
    uint64_t nWrites = 0;
    uint64_t nWriteSectors = 0;
    uint64_t nIoMs = 0;
    uint64_t nTimeNs = 0;
  };

  std::atomic<bool> bSolarisMode{false};

  // The histories, per reader thread (ReaderId) and process id or device name.
  CStdMutex lock;
  std::map<ReaderKey<long>, CpuHistory> mapCpu VEK_GUARDED_BY(lock);
  std::map<ReaderKey<long>, IoHistory> mapIo VEK_GUARDED_BY(lock);
  std::map<ReaderKey<std::string>, DiskHistory> mapDisk VEK_GUARDED_BY(lock);
  std::map<std::string, bool> mapWholeDisk VEK_GUARDED_BY(lock);  // name -> in /sys/block

  // True for a whole disk (it has an entry in /sys/block); partitions are left out because
  // their IO is already counted on their disk. The answer is kept: disks rarely come and go.
  bool IsWholeDisk(const std::string& name) VEK_REQUIRES(lock) {
    auto it = mapWholeDisk.find(name);
    if (it != mapWholeDisk.end()) return it->second;
    std::string sysName = name;
    for (char& ch : sysName) {
      if (ch == '/') ch = '!';
    }
    struct stat st {};
    bool whole = ::stat(("/sys/block/" + sysName).c_str(), &st) == 0;
    if (mapWholeDisk.size() < kMaxHistory) mapWholeDisk[name] = whole;
    return whole;
  }

  void ReadDevices(std::map<std::string, SysIORate>& devices) VEK_EXCLUDES(lock);
};

void CProcessUtil::Impl::ReadDevices(std::map<std::string, SysIORate>& devices) {
  std::string text;
  if (!proc::ReadSmallFile("/proc/diskstats", text)) {
    return;
  }
  uint64_t nowNs = proc::BootTimeNs();
  const uint64_t reader = ReaderId();
  CStdLock guard(lock);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    proc::DiskstatsLine fields;
    const bool parsed = proc::ParseDiskstatsLine(text.substr(pos, end - pos), fields);
    pos = end + 1;
    if (!parsed) continue;
    // Never did any IO (an unused loop device, say).
    if (fields.nReads == 0 && fields.nWrites == 0) continue;
    const std::string& name = fields.strName;
    if (!IsWholeDisk(name)) continue;
    DiskHistory now;
    now.nReads = fields.nReads;
    now.nReadSectors = fields.nReadSectors;
    now.nWrites = fields.nWrites;
    now.nWriteSectors = fields.nWriteSectors;
    now.nIoMs = fields.nIoMs;
    now.nTimeNs = nowNs;
    SysIORate rate;
    const ReaderKey<std::string> key(reader, name);
    auto it = mapDisk.find(key);
    if (it != mapDisk.end() && nowNs > it->second.nTimeNs && now.nReads >= it->second.nReads &&
        now.nWrites >= it->second.nWrites && now.nReadSectors >= it->second.nReadSectors &&
        now.nWriteSectors >= it->second.nWriteSectors && now.nIoMs >= it->second.nIoMs) {
      const DiskHistory& prev = it->second;
      uint64_t span = nowNs - prev.nTimeNs;
      // Sectors in /proc/diskstats are always 512 bytes, whatever the device's own sector size.
      uint64_t readBytes = (now.nReadSectors - prev.nReadSectors) * 512;
      uint64_t writeBytes = (now.nWriteSectors - prev.nWriteSectors) * 512;
      rate.nReadRate = KbPerSecond(readBytes, span);
      rate.nWriteRate = KbPerSecond(writeBytes, span);
      rate.nReadOps = PerSecond(now.nReads - prev.nReads, span);
      rate.nWriteOps = PerSecond(now.nWrites - prev.nWrites, span);
      rate.nRate = KbPerSecond(readBytes + writeBytes, span);
      double busy =
          static_cast<double>(now.nIoMs - prev.nIoMs) * 1e6 * 100.0 / static_cast<double>(span);
      rate.nBusy = busy > 100.0 ? 100u : SaturateU32(busy);
    }
    mapDisk[key] = now;
    devices[name] = rate;
  }
  PruneHistory(mapDisk, nowNs);
}

CProcessUtil::CProcessUtil() : m_pImpl(new Impl) {}

CProcessUtil::~CProcessUtil() { delete m_pImpl; }

int CProcessUtil::GetCurrentPid() { return static_cast<int>(::getpid()); }

void CProcessUtil::SetSolarisMode(bool solarisMode) {
  m_pImpl->bSolarisMode.store(solarisMode, std::memory_order_relaxed);
}

long CProcessUtil::GetProcessCpuUsage(long pid) {
  try {
    if (pid <= 0) return -1;
    proc::StatFields stat;
    if (!proc::ReadStat(ProcPath(pid, "stat"), stat)) {
      return -1;
    }
    uint64_t nowNs = proc::BootTimeNs();
    uint64_t hz = proc::TicksPerSecond();
    uint64_t ticks = stat.nUserTicks + stat.nSystemTicks;
    // Without a previous reading of this very process (a new pid, or a pid reused by another
    // process, whose start time differs), the span runs from the process's start.
    uint64_t prevTicks = 0;
    uint64_t prevNs = stat.nStartTicks * (1000000000ull / hz);
    {
      const ReaderKey<long> key(ReaderId(), pid);
      CStdLock guard(m_pImpl->lock);
      auto it = m_pImpl->mapCpu.find(key);
      if (it != m_pImpl->mapCpu.end() && it->second.nStartTicks == stat.nStartTicks &&
          ticks >= it->second.nTicks) {
        prevTicks = it->second.nTicks;
        prevNs = it->second.nTimeNs;
      }
      Impl::CpuHistory& entry = m_pImpl->mapCpu[key];
      entry.nStartTicks = stat.nStartTicks;
      entry.nTicks = ticks;
      entry.nTimeNs = nowNs;
      PruneHistory(m_pImpl->mapCpu, nowNs);
    }
    if (nowNs <= prevNs) {
      return 0;
    }
    double busySeconds = static_cast<double>(ticks - prevTicks) / static_cast<double>(hz);
    double spanSeconds = static_cast<double>(nowNs - prevNs) / 1e9;
    double percent = busySeconds * 100.0 / spanSeconds;
    if (m_pImpl->bSolarisMode.load(std::memory_order_relaxed)) {
      // The CPUs the process can use: under a cgroup quota fewer than the machine has.
      percent /= GetCpuCapacity();
    }
    return std::lround(percent);
  } catch (const std::exception& e) {
    LogException("GetProcessCpuUsage", e.what());
    return -1;
  }
}

unsigned int CProcessUtil::GetProcessCpuTime(unsigned int pid) {
  try {
    proc::StatFields stat;
    if (pid == 0 || !proc::ReadStat(ProcPath(static_cast<long>(pid), "stat"), stat)) {
      return std::numeric_limits<unsigned int>::max();
    }
    uint64_t ms = (stat.nUserTicks + stat.nSystemTicks) * 1000 / proc::TicksPerSecond();
    return static_cast<unsigned int>(ms);  // cut to 32 bits on purpose: a wrapping counter
  } catch (const std::exception& e) {
    LogException("GetProcessCpuTime", e.what());
    return std::numeric_limits<unsigned int>::max();
  }
}

bool CProcessUtil::GetProcessIORate(long pid, ProcessIORate& rate,
                                    std::map<std::string, SysIORate>& devices) {
  try {
    m_pImpl->ReadDevices(devices);
    if (pid <= 0) return false;
    std::string text;
    uint64_t readBytes = 0;
    uint64_t writeBytes = 0;
    if (!proc::ReadSmallFile(ProcPath(pid, "io"), text) ||
        !proc::FindKeyValue(text, "read_bytes", readBytes) ||
        !proc::FindKeyValue(text, "write_bytes", writeBytes)) {
      return false;
    }
    uint64_t nowNs = proc::BootTimeNs();
    ProcessIORate result;
    const ReaderKey<long> key(ReaderId(), pid);
    CStdLock guard(m_pImpl->lock);
    auto it = m_pImpl->mapIo.find(key);
    // A counter below the previous reading means another process took over the pid: that
    // reading starts a new history, like a first one.
    if (it != m_pImpl->mapIo.end() && nowNs > it->second.nTimeNs &&
        readBytes >= it->second.nReadBytes && writeBytes >= it->second.nWriteBytes) {
      uint64_t span = nowNs - it->second.nTimeNs;
      result.nRead = KbPerSecond(readBytes - it->second.nReadBytes, span);
      result.nWrite = KbPerSecond(writeBytes - it->second.nWriteBytes, span);
    }
    Impl::IoHistory& entry = m_pImpl->mapIo[key];
    entry.nReadBytes = readBytes;
    entry.nWriteBytes = writeBytes;
    entry.nTimeNs = nowNs;
    PruneHistory(m_pImpl->mapIo, nowNs);
    rate = result;
    return true;
  } catch (const std::exception& e) {
    LogException("GetProcessIORate", e.what());
    return false;
  }
}

int CProcessUtil::GetProcessMemory(long pid) {
  try {
    if (pid <= 0) return 0;
    // The resident figure of statm is the VmRSS of status (file, anonymous and shared pages
    // together), at a fraction of the cost of formatting the whole status file.
    std::string text;
    if (!proc::ReadSmallFile(ProcPath(pid, "statm"), text)) {
      return 0;
    }
    uint64_t residentPages = 0;
    if (!proc::ParseStatm(text, residentPages)) {
      return 0;
    }
    static const unsigned long long pageKb = [] {
      long bytes = ::sysconf(_SC_PAGESIZE);
      return bytes > 0 ? static_cast<unsigned long long>(bytes) / 1024 : 4ull;
    }();
    unsigned long long kb = residentPages * pageKb;
    return kb > static_cast<unsigned long long>(std::numeric_limits<int>::max())
               ? std::numeric_limits<int>::max()
               : static_cast<int>(kb);
  } catch (const std::exception& e) {
    LogException("GetProcessMemory", e.what());
    return 0;
  }
}

std::vector<long> CProcessUtil::GetProcessThreads(long pid) {
  try {
    if (pid <= 0) return {};
    return proc::ListNumericEntries(ProcPath(pid, "task"));
  } catch (const std::exception& e) {
    LogException("GetProcessThreads", e.what());
    return {};
  }
}

int CProcessUtil::GetFdCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 0;
  }
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The listing itself held one descriptor, which is gone again.
  return count > 0 ? count - 1 : 0;
}

unsigned long CProcessUtil::GetThreadCpuTime(long pid, long tid) {
  try {
    if (pid <= 0 || tid <= 0) return 0;
    proc::StatFields stat;
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
    if (!proc::ReadStat(path, stat)) {
      return 0;
    }
    return static_cast<unsigned long>((stat.nUserTicks + stat.nSystemTicks) * 1000 /
                                      proc::TicksPerSecond());
  } catch (const std::exception& e) {
    LogException("GetThreadCpuTime", e.what());
    return 0;
  }
}

namespace {
std::atomic<CProcessUtil*> g_processUtilOverride{nullptr};
std::atomic<CResourceLimitUtil*> g_limitUtilOverride{nullptr};
}  // namespace

CProcessUtil* GetProcessUtil() {
  CProcessUtil* override = g_processUtilOverride.load(std::memory_order_acquire);
  if (override != nullptr) return override;
  // Never destroyed: a monitor thread may still ask for facts while statics are torn down.
  static CProcessUtil* real = new CProcessUtil();
  return real;
}

void SetProcessUtil(CProcessUtil* util) {
  g_processUtilOverride.store(util, std::memory_order_release);
}

CResourceLimitUtil* GetResourceLimitUtil() {
  CResourceLimitUtil* override = g_limitUtilOverride.load(std::memory_order_acquire);
  if (override != nullptr) return override;
  if (CResourceLimitUtil::GetLimitGroupPath().empty()) return nullptr;
  static CResourceLimitUtil* real = new CResourceLimitUtil();
  return real;
}

void SetResourceLimitUtil(CResourceLimitUtil* util) {
  g_limitUtilOverride.store(util, std::memory_order_release);
}

}  // namespace vek
