// The monitor's load check on arbitrary "/proc/loadavg" text (the file the check reads is
// steered through its seam). The text is split on blanks; with at least four parts the third
// one, read as a C double, is the 15-minute load average, and a load above the limit raises
// OnCpuLoadHigh with it. Nothing the file holds (no number, a huge one, "nan", "inf") may do
// anything else.
//
// Input: the file's content.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ResourceMonitor.h"
#include "ResourceMonitor/LoadAvgSource.h"
#include "vek/OSInfo.h"
#include "vek/StringUtil.h"

namespace {

std::string g_strPath;

class CLoadSink : public IResourceMonitorEvent {
 public:
  void OnCpuHigh(unsigned int) override {}
  void OnCpuHighTriggered(long, long) override {}
  void OnMemoryHigh(unsigned int) override {}
  void OnIOHigh(unsigned int, unsigned int, unsigned int, unsigned int,
                const std::string&) override {}
  void OnFdCountHigh(unsigned int) override {}
  void OnThreadHang(unsigned int, const std::string&) override {}
  void OnCpuLoadHigh(float load) override {
    ++m_nEvents;
    m_fLoad = load;
  }
  std::atomic<int> m_nEvents{0};
  float m_fLoad = 0;
};

// The monitor's sleep never ends until the fuzzer exits: its thread runs cycle 0 and then waits,
// so the load check can run on the fuzzer's thread without a second thread touching the monitor.
class CParkingClock : public vek::IClock {
 public:
  uint64_t TickMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }
  int64_t WallSeconds() override { return static_cast<int64_t>(std::time(nullptr)); }
  void SleepMs(uint64_t) override {
    std::unique_lock<std::mutex> guard(m_lock);
    m_bParked = true;
    m_cond.notify_all();
    m_cond.wait(guard, [this] { return m_bReleased; });
  }
  void WaitParked() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_cond.wait(guard, [this] { return m_bParked; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bReleased = true;
    m_cond.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cond;
  bool m_bParked = false;
  bool m_bReleased = false;
};

// Runs the load check alone, as the cycle does every thirtieth second.
class CLoadCheck : public CResourceMonitor {
 public:
  void Run() { MonitorCpuLoad(); }
};

CParkingClock* g_pClock = nullptr;
CLoadSink* g_pSink = nullptr;
CLoadCheck* g_pMonitor = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_strPath = std::string(shm) + "/nivex-fuzz-loadavg-" + std::to_string(getpid());
  std::ofstream(g_strPath, std::ios::trunc).flush();
  nivex::SetLoadAvgPath(g_strPath);
  g_pClock = new CParkingClock();
  vek::SetClock(g_pClock);
  g_pSink = new CLoadSink();
  g_pMonitor = new CLoadCheck();
  g_pMonitor->SetMaxCpuLoad(1);
  FUZZ_CHECK(g_pMonitor->StartMonitor(g_pSink));
  g_pClock->WaitParked();
  std::atexit([] {
    g_pClock->Release();
    g_pMonitor->StopMonitor();
    nivex::SetLoadAvgPath("");
    unlink(g_strPath.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(g_strPath, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const int before = g_pSink->m_nEvents.load();
  g_pMonitor->Run();
  const int events = g_pSink->m_nEvents.load() - before;

  const std::vector<std::string> parts = vek::CStringUtil::stringSplit(text, " ", false);
  bool expectEvent = false;
  double load = 0;
  if (parts.size() >= 4) {
    load = std::strtod(parts[2].c_str(), nullptr);
    expectEvent = load > 1.0;
  }
  FUZZ_CHECK(events == (expectEvent ? 1 : 0));
  if (expectEvent && std::isfinite(static_cast<float>(load))) {
    FUZZ_CHECK(g_pSink->m_fLoad == static_cast<float>(load));
  }
  return 0;
}
