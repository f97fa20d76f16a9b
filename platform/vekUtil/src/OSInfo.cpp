// System facts, the tick clock and the seams behind them.
#include "vek/OSInfo.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "vek/FileUtil.h"
#include "vek/MutexUtil.h"

namespace vek {

namespace {

CStdMutex g_osReleaseLock;
std::string g_strOsReleasePath VEK_GUARDED_BY(g_osReleaseLock);  // empty: the system's files

class CRealClock : public IClock {
 public:
  uint64_t TickMs() override {
    struct timespec ts;
    // The monotonic clock does not jump when the wall time is set, so differences between ticks
    // stay meaningful.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }
  int64_t WallSeconds() override { return static_cast<int64_t>(time(nullptr)); }
  void SleepMs(uint64_t ms) override {
    struct timespec want;
    want.tv_sec = static_cast<time_t>(ms / 1000);
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep refuses a tv_nsec of a full second or more.
    want.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // Receives the unslept rest when a signal interrupts, so the loop continues with that instead
    // of starting over.
    struct timespec left;
    while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
  }
};

CRealClock g_realClock;
std::atomic<IClock*> g_pClock{nullptr};

// Value of an os-release assignment: surrounding quotes removed, with the shell escapes the
// format allows inside double quotes.
std::string UnquoteValue(const std::string& raw) {
  std::string value = raw;
  // Trailing blanks go first, because a closing quote is recognised only as the last character.
  while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
    value.pop_back();
  }
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    const char quote = value.front();
    std::string inner = value.substr(1, value.size() - 2);
    if (quote == '\'') return inner;
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      // Drops the backslash and keeps the next character as it is: a\"b becomes a"b. A final
      // backslash has no follower and stays.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out.push_back(inner[i]);
    }
    return out;
  }
  return value;
}

// The ID= and VERSION_ID= values of an os-release file's lines; false without a non-empty ID=.
bool ParseOsRelease(const std::vector<std::string>& lines, std::string& id, std::string& other) {
  bool bHaveId = false;
  for (const std::string& line : lines) {
    // Matched at the start of the line, so VERSION_ID= is not taken for ID=. A repeated key
    // overwrites the earlier value.
    if (line.compare(0, 3, "ID=") == 0) {
      id = UnquoteValue(line.substr(3));
      bHaveId = true;
    } else if (line.compare(0, 11, "VERSION_ID=") == 0) {
      other = UnquoteValue(line.substr(11));
    }
  }
  // An empty ID= names no distribution.
  return bHaveId && !id.empty();
}

bool ReadOsRelease(const std::string& path, std::string& id, std::string& other) {
  std::vector<std::string> lines;
  return CFileUtil::ReadFileLineToList(path, lines, 2048) && ParseOsRelease(lines, id, other);
}

}  // namespace

IClock::~IClock() = default;

// Only the pointer is kept, so the clock must outlive its use here; null brings the built-in clock
// back.
void SetClock(IClock* clock) { g_pClock.store(clock); }

IClock* GetClock() {
  IClock* clock = g_pClock.load();
  return clock != nullptr ? clock : &g_realClock;
}

int COSInfo::GetCpuCount() {
  // The affinity mask may be larger than the default cpu_set_t on big machines: grow it.
  for (int cpus = CPU_SETSIZE; cpus <= 1 << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? count : 1;
    }
    // Saved before CPU_FREE, which may change errno.
    const int err = errno;
    CPU_FREE(set);
    // EINVAL can mean the mask is too small for the kernel, so only that is worth a larger try.
    if (err != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

bool COSInfo::GetLinuxOSInfo(std::string& id, std::string& other) {
  id.clear();
  other.clear();
  try {
    std::string path;
    {
      CStdLock guard(g_osReleaseLock);
      path = g_strOsReleasePath;
    }
    bool bOk = false;
    if (!path.empty()) {
      bOk = ReadOsRelease(path, id, other);
    } else {
      bOk = ReadOsRelease("/etc/os-release", id, other);
      if (!bOk) {
        id.clear();
        other.clear();
        bOk = ReadOsRelease("/usr/lib/os-release", id, other);
      }
    }
    if (!bOk) {
      id.clear();
      other.clear();
    }
    return bOk;
  } catch (...) {
    id.clear();
    other.clear();
    return false;
  }
}

void COSInfo::SetOsReleasePath(const std::string& path) {
  try {
    CStdLock guard(g_osReleaseLock);
    g_strOsReleasePath = path;
  } catch (...) {
  }
}

void CSleepUtil::SleepToLimitCpu() {
  sched_yield();
  GetClock()->SleepMs(1);
}

CGetTickClock* CGetTickClock::GetInstance() {
  static CGetTickClock instance;
  return &instance;
}

uint64_t CGetTickClock::GetTickCount() const { return GetClock()->TickMs(); }

uint64_t CGetTickClock::GetTickSecond() const { return GetClock()->TickMs() / 1000; }

}  // namespace vek
