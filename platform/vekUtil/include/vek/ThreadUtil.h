// Base class of a thread object: a subclass overrides run(), which startThread() runs on a new
// thread. The base never interrupts run(): a subclass gives its loop a stop flag of its own and
// sets it before stopThread(), which then waits for run() to return.
//
// startThread, stopThread and IsThreadRunning may be called from any thread but the object's
// own; the object must outlive its thread (call stopThread() before destroying it).
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "vek/MutexUtil.h"
#include "vek/VekExport.h"

namespace vek {

class VEK_UTIL_API CThreadUtil {
 public:
  CThreadUtil();
  // Joins a thread that is still attached, so a forgotten stop cannot crash the process.
  virtual ~CThreadUtil();

  // The thread body; the default returns at once.
  virtual void run();

  // Starts run() on a new thread. False when the thread already runs or cannot be created.
  bool startThread() VEK_EXCLUDES(m_lock);
  // Waits for run() to return. True when no thread runs afterwards; false only when the thread
  // cannot be joined (called from the thread itself).
  bool stopThread() VEK_EXCLUDES(m_lock);
  // True from a successful startThread() until run() has returned.
  bool IsThreadRunning() const;

  // Names the calling thread; the kernel keeps the first 15 characters.
  static void SetThreadName(const std::string& name);

  CThreadUtil(const CThreadUtil&) = delete;
  CThreadUtil& operator=(const CThreadUtil&) = delete;

 private:
  void ThreadMain();

  CStdMutex m_lock;
  std::thread m_thread VEK_GUARDED_BY(m_lock);
  std::atomic<bool> m_bRunning{false};
};

}  // namespace vek
