// The load averages of the monitor's load check (LoadAvg.h): where they are read, and how.
#include "LoadAvg.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vek/FileUtil.h"
#include "vek/MutexUtil.h"
#include "vek/StringUtil.h"

namespace nivex {
namespace {

constexpr uint64_t kLoadAvgReadCap = 104857600;

struct LoadAvgSetting {
  vek::CStdMutex lock;
  std::string strPath VEK_GUARDED_BY(lock);  // empty = "/proc/loadavg"
};

LoadAvgSetting& LoadAvg() {
  static LoadAvgSetting* setting = new LoadAvgSetting();  // never destroyed, see GetProcessUtil
  return *setting;
}

}  // namespace

std::string GetLoadAvgPath() {
  vek::CStdLock guard(LoadAvg().lock);
  return LoadAvg().strPath.empty() ? std::string("/proc/loadavg") : LoadAvg().strPath;
}

void SetLoadAvgPath(const std::string& path) {
  vek::CStdLock guard(LoadAvg().lock);
  LoadAvg().strPath = path;
}

bool ParseLoadAvg(const std::string& text, double& load) {
  // "0.50 0.40 0.30 1/200 999": the third field is the 15-minute average.
  const std::vector<std::string> parts = vek::CStringUtil::stringSplit(text, " ", false);
  if (parts.size() < 4) {
    return false;
  }
  load = std::strtod(parts[2].c_str(), nullptr);
  return true;
}

bool ReadLoadAvg(double& load) {
  std::string text;
  return vek::CFileUtil::ReadFullFile(GetLoadAvgPath(), text, kLoadAvgReadCap) &&
         ParseLoadAvg(text, load);
}

}  // namespace nivex
