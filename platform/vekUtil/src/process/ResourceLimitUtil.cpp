#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "PosixIo.h"
#include "ProcFiles.h"
#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"
#include "vek/ProcessUtil.h"
#include "vek/ToolUtil.h"

namespace vek {

namespace {

constexpr char kLogSource[] = "ResourceLimitUtil";

// The group setting. Kept on the heap and never destroyed, so that a check on another thread
// during static destruction still finds it.
struct GroupSetting {
  CStdMutex lock;
  std::string strPath VEK_GUARDED_BY(lock);
};

GroupSetting& Setting() {
  static GroupSetting* setting = new GroupSetting();
  return *setting;
}

std::string ErrorText(int code) { return std::error_code(code, std::generic_category()).message(); }

// True when the text of a cgroup.procs file lists pid on a line of its own.
bool ListsPid(const std::string& text, const std::string& pid) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, end - pos, pid) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

CResourceLimitUtil::CResourceLimitUtil() = default;
CResourceLimitUtil::~CResourceLimitUtil() = default;

void CResourceLimitUtil::SetLimitGroupPath(const std::string& path) {
  try {
    CStdLock guard(Setting().lock);
    Setting().strPath = path;
  } catch (const std::exception& e) {
    VEK_LOG(VEK_LOG_ERROR, "SetLimitGroupPath failed: %s", e.what());
  }
}

std::string CResourceLimitUtil::GetLimitGroupPath() {
  try {
    CStdLock guard(Setting().lock);
    return Setting().strPath;
  } catch (const std::exception&) {
    return std::string();
  }
}

bool CResourceLimitUtil::CheckProcessLimit() {
  try {
    std::string group = GetLimitGroupPath();
    if (group.empty()) {
      return false;
    }
    std::string procsPath = group + "/cgroup.procs";
    std::string pid = std::to_string(::getpid());
    std::string members;
    if (!proc::ReadSmallFile(procsPath, members)) {
      int code = errno;
      CToolUtil::SetLastErrorCode(code);
      VEK_LOG(VEK_LOG_WARN, "cannot read resource limit group %s: %s", procsPath.c_str(),
              ErrorText(code).c_str());
      return false;
    }
    if (ListsPid(members, pid)) {
      return false;
    }
    // The file takes one id per write; the kernel moves the whole process.
    const int fd = posixio::OpenRetry(procsPath.c_str(), O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && posixio::WriteAll(fd, pid.data(), pid.size());
    int code = written ? 0 : errno;
    if (fd >= 0 && !posixio::Close(fd) && written) {
      written = false;
      code = errno;
    }
    if (!written) {
      CToolUtil::SetLastErrorCode(code);
      VEK_LOG(VEK_LOG_WARN, "cannot write pid %s into resource limit group %s: %s", pid.c_str(),
              procsPath.c_str(), ErrorText(code).c_str());
      return false;
    }
    VEK_LOG(VEK_LOG_INFO, "pid %s written into resource limit group %s", pid.c_str(),
            procsPath.c_str());
    return true;
  } catch (const std::exception& e) {
    VEK_LOG(VEK_LOG_ERROR, "CheckProcessLimit failed: %s", e.what());
    return false;
  }
}

}  // namespace vek
