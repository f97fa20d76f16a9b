// The heartbeat side of CResourceMonitor: registration, beats and the hang check. Beats are
// tick seconds of the clock seam (vek::GetClock()).
#include "ResourceMonitor.h"
#include "common/NoThrow.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/StringUtil.h"

namespace {
constexpr char kLogSource[] = "ResourceMonitor/ResourceMonitor";
}  // namespace

void CResourceMonitor::SetThreadHeartbeat(unsigned int threadId, std::string const& name,
                                          int timeoutSeconds) {
  NIVEX_NO_THROW(kFailed, "SetThreadHeartbeat", false, [&] {
    uint64_t now = vek::GetClock()->TickMs() / 1000;
    bool registered = false;
    {
      vek::CMutexLockUtil guard(m_heartbeatLock);
      auto it = m_mapThreadHeartbeat.find(threadId);
      if (it != m_mapThreadHeartbeat.end()) {
        // A beat; the name and timeout stay as first registered.
        it->second.nLastHeartbeat = now;
      } else {
        ThreadHeartbeatInfo info;
        info.nThreadId = threadId;
        info.nTimeout = timeoutSeconds;
        info.nLastHeartbeat = now;
        info.strName = name;
        m_mapThreadHeartbeat.emplace(threadId, std::move(info));
        registered = true;
      }
    }
    if (registered) {
      VEK_LOG(vek::VEK_LOG_INFO, "begin to monitor thread :%s, %x", name.c_str(), threadId);
    }
    return true;
  });
}

void CResourceMonitor::RemoveThreadHeartbeat(unsigned int threadId) {
  std::string name;
  {
    vek::CMutexLockUtil guard(m_heartbeatLock);
    auto it = m_mapThreadHeartbeat.find(threadId);
    if (it == m_mapThreadHeartbeat.end()) {
      return;
    }
    name.swap(it->second.strName);
    m_mapThreadHeartbeat.erase(it);
  }
  VEK_LOG(vek::VEK_LOG_INFO, "remove thread from monitor :%s, %d", name.c_str(),
          static_cast<int>(threadId));
}

void CResourceMonitor::MonitorThreadHang() {
  bool found = false;
  uint32_t threadId = 0;
  uint64_t now = 0;
  uint64_t lastBeat = 0;
  std::string name;
  {
    vek::CMutexLockUtil guard(m_heartbeatLock);
    for (auto& entry : m_mapThreadHeartbeat) {
      ThreadHeartbeatInfo& info = entry.second;
      uint64_t current = vek::GetClock()->TickMs() / 1000;
      // The timeout is widened with its sign and compared unsigned: a negative timeout never
      // expires.
      uint64_t timeout = static_cast<uint64_t>(static_cast<int64_t>(info.nTimeout));
      if (current - info.nLastHeartbeat > timeout) {
        found = true;
        threadId = info.nThreadId;
        lastBeat = info.nLastHeartbeat;
        name = info.strName;
        now = current;
        // Reported once per timeout: the next report needs another full timeout without a beat.
        info.nLastHeartbeat = current;
        break;
      }
    }
  }
  if (!found) {
    return;
  }
  VEK_LOG(vek::VEK_LOG_WARN, "thread hang:%s", name.c_str());
  std::string report = "thread hang: " + name + ", current time : " +
                       vek::CStringUtil::IntToString(static_cast<long long>(now), nullptr, 10) +
                       ", last heartbeat time : " +
                       vek::CStringUtil::IntToString(static_cast<long long>(lastBeat), nullptr, 10);
  if (IResourceMonitorEvent* event = Event()) {
    event->OnThreadHang(threadId, report);
  }
}
