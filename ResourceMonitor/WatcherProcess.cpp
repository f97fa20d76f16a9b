// The watched processes of CResourceMonitor: the set, its sampling pass and its text.
#include <limits>

#include "ResourceMonitor.h"
#include "common/NoThrow.h"
#include "vek/LogMessage.h"
#include "vek/ProcessUtil.h"
#include "vek/StringUtil.h"

namespace {

constexpr char kLogSource[] = "ResourceMonitor/ResourceMonitor";
constexpr uint32_t kNoReading = std::numeric_limits<uint32_t>::max();

}  // namespace

void CResourceMonitor::SetWatcherProcess(std::map<unsigned int, std::string> processes) {
  NIVEX_NO_THROW(kFailed, "SetWatcherProcess", false, [&] {
    {
      vek::CMutexLockUtil guard(m_watcherLock);
      m_mapWatcherProcess.clear();
      for (auto& entry : processes) {
        WatcherProcessResource record;
        record.nPid = entry.first;
        record.strName = std::move(entry.second);
        m_mapWatcherProcess.emplace(entry.first, std::move(record));
      }
      VEK_LOG(vek::VEK_LOG_WARN, "SetWatcherProcess finish with size[%d],[%d]",
              static_cast<int>(processes.size()), static_cast<int>(m_mapWatcherProcess.size()));
    }
    // The first readings, stored before this returns.
    MonitorWatcherProcess();
    return true;
  });
}

void CResourceMonitor::MonitorWatcherProcess() {
  vek::CMutexLockUtil guard(m_watcherLock);
  for (auto& entry : m_mapWatcherProcess) {
    WatcherProcessResource& record = entry.second;
    uint32_t now = vek::GetProcessUtil()->GetProcessCpuTime(record.nPid);
    if (record.nLastCpu == kNoReading) {
      record.nLastCpu = now;
    } else if (now == kNoReading) {
      // The process could not be read. Its record counts as unread again, so the next reading
      // starts afresh; a delta up to the all-ones value would be a made-up figure.
      record.nCpuDelta = 0;
      record.nLastCpu = now;
    } else if (now >= record.nLastCpu) {
      record.nCpuDelta = now - record.nLastCpu;
      record.nLastCpu = now;
    } else {
      // The counter fell: another process took over the pid (or the counter wrapped).
      VEK_LOG(vek::VEK_LOG_WARN, "watch process pid[%u] now cpu[%u], last cpu[%u]", record.nPid,
              now, record.nLastCpu);
      record.nCpuDelta = 0;
      record.nLastCpu = now;
    }
  }
}

std::string CResourceMonitor::GetWatcherProcess() {
  return NIVEX_NO_THROW(kFailed, "GetWatcherProcess", std::string(), [&] {
    vek::CMutexLockUtil guard(m_watcherLock);
    std::string text;
    if (m_mapWatcherProcess.empty()) {
      return text;
    }
    text = "WatcherProcess:";
    for (const auto& entry : m_mapWatcherProcess) {
      const WatcherProcessResource& record = entry.second;
      if (record.nLastCpu == kNoReading) continue;
      text += "(";
      text += record.strName;
      text += ":";
      text += vek::CStringUtil::IntToString(record.nPid, nullptr, 10);
      text += ",";
      text += vek::CStringUtil::IntToString(record.nCpuDelta, nullptr, 10);
      text += ")";
    }
    return text;
  });
}
