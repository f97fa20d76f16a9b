// The process-wide settings of the engine, read by every transfer as it starts: the speed limit
// of HttpMaxSpeedGetToFile, the stall limit, the progress observer, the host-bound header names
// and the User-Agent. Each may be set from any thread while transfers run.
#include "vek/HttpUtil.h"

#include <atomic>
#include <string>
#include <vector>

#include "HeaderList.h"
#include "Progress.h"
#include "vek/MutexUtil.h"

namespace vek {

namespace {

std::atomic<uint64_t> g_nMaxSpeed{CHttpUtil::kDefaultMaxSpeed};
std::atomic<uint32_t> g_nStallLimitSeconds{CHttpUtil::kDefaultStallLimitSeconds};

}  // namespace

bool CHttpUtil::SetMaxSpeed(uint64_t bytesPerSecond) {
  if (bytesPerSecond == 0) return false;
  g_nMaxSpeed = bytesPerSecond;
  return true;
}

uint64_t CHttpUtil::GetMaxSpeed() { return g_nMaxSpeed; }

bool CHttpUtil::SetStallLimitSeconds(uint32_t seconds) {
  if (seconds < 1 || seconds > 3600) return false;
  g_nStallLimitSeconds = seconds;
  return true;
}

uint32_t CHttpUtil::GetStallLimitSeconds() { return g_nStallLimitSeconds; }

void CHttpUtil::SetProgressObserver(IHttpProgressObserver* observer) {
  httpimpl::SetProgressObserverPointer(observer);
}

void CHttpUtil::SetHostBoundHeaders(const std::vector<std::string>& names) {
  try {
    httpimpl::SetHostBoundHeaderNames(names, false);
  } catch (...) {
    // Out of memory: the earlier list stays.
  }
}

void CHttpUtil::AddHostBoundHeaders(const std::vector<std::string>& names) {
  try {
    httpimpl::SetHostBoundHeaderNames(names, true);
  } catch (...) {
    // Out of memory: the earlier list stays.
  }
}

namespace {
CStdMutex g_userAgentLock;
std::string g_strUserAgent VEK_GUARDED_BY(g_userAgentLock);
}  // namespace

bool CHttpUtil::SetUserAgent(const std::string& userAgent) {
  if (userAgent.find_first_of("\r\n") != std::string::npos) return false;
  try {
    CStdLock guard(g_userAgentLock);
    g_strUserAgent = userAgent;
    return true;
  } catch (...) {
    return false;
  }
}

std::string CHttpUtil::GetUserAgent() {
  CStdLock guard(g_userAgentLock);
  return g_strUserAgent;
}

}  // namespace vek
