// The cgroup (version 2) limits of the current process: the CPU quota ("cpu.max") and the memory
// limit ("memory.max"). A limit set on any group between the process's own group and the root
// of the hierarchy binds the process, so each figure is the tightest one along that path.
//
// Everything is read afresh on each call: a group's settings change at any time, and the
// process itself may be moved (the resource-limit util does so). Only the place where the
// hierarchy is mounted is looked up once.
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "ProcFiles.h"
#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"
#include "vek/ProcessUtil.h"
#include "vek/StringUtil.h"

namespace vek {

namespace {

constexpr char kLogSource[] = "ProcessUtil";

// Where the hierarchy is and which file names the process's group in it. Kept on the heap and
// never destroyed, like the other settings of the util, so a monitor thread that asks during
// static destruction still finds it.
struct CgroupSetting {
  CStdMutex lock;
  std::string strMountDir VEK_GUARDED_BY(lock);    // the seam's hierarchy, empty = the mounted one
  std::string strCgroupFile VEK_GUARDED_BY(lock);  // the seam's file, empty = /proc/self/cgroup
  bool bLookedUp VEK_GUARDED_BY(lock) = false;     // strFoundDir and strFoundRoot are known
  std::string strFoundDir VEK_GUARDED_BY(lock);    // the cgroup2 mount point, empty = none
  std::string strFoundRoot VEK_GUARDED_BY(lock);   // the group the mount shows as its root
};

CgroupSetting& Setting() {
  static CgroupSetting* setting = new CgroupSetting();
  return *setting;
}

// Mount points in mountinfo escape blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7') {
      out += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The first cgroup2 mount of the text of /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT MOUNT
// OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS". dir and root stay empty without one.
void ParseCgroup2Mount(const std::string& text, std::string& dir, std::string& root) {
  dir.clear();
  root.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::vector<std::string> tail = CStringUtil::stringSplit(line.substr(dash + 3), " ", false);
    if (tail.empty() || tail[0] != "cgroup2") continue;
    std::vector<std::string> head = CStringUtil::stringSplit(line.substr(0, dash), " ", false);
    if (head.size() < 5) continue;
    root = Unescape(head[3]);
    dir = Unescape(head[4]);
    return;
  }
}

void FindMount(std::string& dir, std::string& root) {
  std::string text;
  if (!proc::ReadSmallFile("/proc/self/mountinfo", text)) text.clear();
  ParseCgroup2Mount(text, dir, root);
}

// The group of the version 2 line ("0::/path") of the text of /proc/PID/cgroup; the other lines
// belong to version 1 hierarchies. False without such a line.
bool ParseCgroup2Group(const std::string& text, std::string& group) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, 3, "0::") == 0) {
      group = text.substr(pos + 3, end - pos - 3);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

// The directories from the hierarchy's root down to the process's group, root first. Empty when
// the process's group cannot be seen in the hierarchy (no cgroup2 line, or a group outside the
// part that is mounted or outside the process's cgroup namespace).
std::vector<std::string> GroupPath() {
  std::string mountDir;
  std::string mountRoot;
  std::string cgroupFile;
  {
    CgroupSetting& setting = Setting();
    CStdLock guard(setting.lock);
    if (!setting.strMountDir.empty()) {
      mountDir = setting.strMountDir;
      mountRoot = "/";
      cgroupFile = setting.strCgroupFile;
    } else {
      if (!setting.bLookedUp) {
        FindMount(setting.strFoundDir, setting.strFoundRoot);
        setting.bLookedUp = true;
      }
      mountDir = setting.strFoundDir;
      mountRoot = setting.strFoundRoot;
      cgroupFile = "/proc/self/cgroup";
    }
  }
  std::vector<std::string> dirs;
  std::string text;
  if (mountDir.empty() || !proc::ReadSmallFile(cgroupFile, text)) return dirs;
  std::string group;
  if (!ParseCgroup2Group(text, group) || group.empty() || group[0] != '/') return dirs;
  if (mountRoot != "/") {
    // A mount of a part of the hierarchy shows the groups below its root only.
    if (group.compare(0, mountRoot.size(), mountRoot) != 0 ||
        (group.size() > mountRoot.size() && group[mountRoot.size()] != '/')) {
      return dirs;
    }
    group = group.substr(mountRoot.size());
  }
  dirs.push_back(mountDir);
  std::string dir = mountDir;
  for (const std::string& part : CStringUtil::stringSplit(group, "/", false)) {
    // "/.." is how a group outside the process's cgroup namespace shows.
    if (part == "..") return {};
    dir += "/" + part;
    dirs.push_back(dir);
  }
  return dirs;
}

// The text of "cpu.max": "max 100000" (no quota) or "QUOTA PERIOD" in microseconds, as CPUs.
// False without a quota.
bool ParseCpuQuota(const std::string& text, double& cpus) {
  unsigned long long quota = 0;
  unsigned long long period = 0;
  if (std::sscanf(text.c_str(), "%llu %llu", &quota, &period) != 2 || period == 0) return false;
  cpus = static_cast<double>(quota) / static_cast<double>(period);
  return true;
}

// The text of "memory.max": "max" (no limit) or a byte count. False without a limit.
bool ParseMemoryMax(const std::string& text, uint64_t& bytes) {
  unsigned long long value = 0;
  if (std::sscanf(text.c_str(), "%llu", &value) != 1) return false;
  bytes = value;
  return true;
}

bool ReadCpuQuota(const std::string& path, double& cpus) {
  std::string text;
  return proc::ReadSmallFile(path, text) && ParseCpuQuota(text, cpus);
}

bool ReadMemoryMax(const std::string& path, uint64_t& bytes) {
  std::string text;
  return proc::ReadSmallFile(path, text) && ParseMemoryMax(text, bytes);
}

// The tightest value of a limit along the path: the smallest that parse finds in the file of any
// group from the root of the hierarchy down to the process's own. False when no group sets one.
template <class T, class Parse>
bool Tightest(const char* file, Parse parse, T& tightest) {
  bool limited = false;
  for (const std::string& dir : GroupPath()) {
    T value{};
    if (parse(dir + "/" + file, value) && (!limited || value < tightest)) {
      tightest = value;
      limited = true;
    }
  }
  return limited;
}

double OnlineCpus() {
  static const int cpus = [] {
    int count = ::get_nprocs();
    return count > 0 ? count : 1;
  }();
  return static_cast<double>(cpus);
}

void LogException(const char* operation, const char* what) {
  VEK_LOG(VEK_LOG_ERROR, "%s failed: %s", operation, what);
}

}  // namespace

double GetCpuCapacity() {
  double online = OnlineCpus();
  try {
    double tightest = 0.0;
    if (!Tightest("cpu.max", ReadCpuQuota, tightest)) return online;
    // A quota below one CPU still lets the process run a whole CPU's worth at a time; counting
    // less than one CPU would make a share of "all CPUs" exceed the whole.
    return std::min(online, std::max(1.0, tightest));
  } catch (const std::exception& e) {
    LogException("GetCpuCapacity", e.what());
    return online;
  }
}

uint64_t GetCgroupMemoryMaxKb() {
  try {
    uint64_t tightest = 0;
    if (!Tightest("memory.max", ReadMemoryMax, tightest)) return 0;
    // A limit below one KB still is a limit: it must not read as "none".
    return std::max<uint64_t>(1, tightest / 1024);
  } catch (const std::exception& e) {
    LogException("GetCgroupMemoryMaxKb", e.what());
    return 0;
  }
}

void SetCgroupPaths(const std::string& mountDir, const std::string& cgroupFile) {
  try {
    CgroupSetting& setting = Setting();
    CStdLock guard(setting.lock);
    setting.strMountDir = mountDir;
    setting.strCgroupFile = cgroupFile;
  } catch (const std::exception& e) {
    LogException("SetCgroupPaths", e.what());
  }
}

}  // namespace vek
