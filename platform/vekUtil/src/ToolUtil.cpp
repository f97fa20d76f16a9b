// Path helper, the per-thread last error code and the sleeps of the clock seam.
#include "vek/ToolUtil.h"

#include "vek/OSInfo.h"

namespace vek {

namespace {
thread_local int t_nLastErrorCode = 0;
}  // namespace

std::string CToolUtil::GetFileDirPath(const std::string& path) {
  if (path.empty()) return "";
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

int CToolUtil::GetLastErrorCode() { return t_nLastErrorCode; }

void CToolUtil::SetLastErrorCode(int code) { t_nLastErrorCode = code; }

void CToolUtil::sleep(unsigned int seconds) {
  GetClock()->SleepMs(static_cast<uint64_t>(seconds) * 1000);
}

void CToolUtil::msleep(unsigned int milliseconds) { GetClock()->SleepMs(milliseconds); }

}  // namespace vek
