// Thread base: runs run() on a std::thread and joins it on stop.
#include "vek/ThreadUtil.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "vek/LogMessage.h"

namespace vek {

namespace {
constexpr char kLogSource[] = "ThreadUtil";
}  // namespace

CThreadUtil::CThreadUtil() = default;

CThreadUtil::~CThreadUtil() {
  std::thread thread;
  {
    CStdLock guard(m_lock);
    thread = std::move(m_thread);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own run(): it cannot wait for itself.
    thread.detach();
  } else {
    thread.join();
  }
}

void CThreadUtil::run() {}

void CThreadUtil::ThreadMain() {
  try {
    run();
  } catch (const std::exception& e) {
    VEK_LOG(VEK_LOG_ERROR, "thread body ended by an exception: %s", e.what());
  } catch (...) {
    VEK_LOG(VEK_LOG_ERROR, "thread body ended by an unknown exception");
  }
  m_bRunning.store(false);
}

bool CThreadUtil::startThread() {
  std::thread finished;
  bool bStarted = false;
  {
    CStdLock guard(m_lock);
    if (m_bRunning.load()) return false;
    // A thread whose run() has returned but that was never stopped is collected here.
    finished = std::move(m_thread);
    m_bRunning.store(true);
    try {
      m_thread = std::thread(&CThreadUtil::ThreadMain, this);
      bStarted = true;
    } catch (const std::system_error& e) {
      m_bRunning.store(false);
      VEK_LOG(VEK_LOG_ERROR, "cannot create a thread: %s", e.what());
    }
  }
  if (finished.joinable()) {
    if (finished.get_id() == std::this_thread::get_id()) {
      finished.detach();
    } else {
      finished.join();
    }
  }
  return bStarted;
}

bool CThreadUtil::stopThread() {
  std::thread thread;
  {
    CStdLock guard(m_lock);
    if (!m_thread.joinable()) return true;
    if (m_thread.get_id() == std::this_thread::get_id()) return false;
    thread = std::move(m_thread);
  }
  // Joined outside the lock, so run() may still ask IsThreadRunning() or log while we wait.
  try {
    thread.join();
  } catch (const std::system_error& e) {
    VEK_LOG(VEK_LOG_ERROR, "cannot join a thread: %s", e.what());
    thread.detach();
    return false;
  }
  return true;
}

bool CThreadUtil::IsThreadRunning() const { return m_bRunning.load(); }

void CThreadUtil::SetThreadName(const std::string& name) {
  // The kernel holds 16 bytes with the terminating zero; a longer name is refused whole, so cut.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vek
