// CInterruptWatcher: turns Ctrl-C (SIGINT), SIGTERM and SIGHUP into a call on a thread of its own.
//
// While the object lives the three signals are blocked in the thread that made it and in every
// thread started afterwards (the library's monitor thread, the progress line), and a watcher
// thread waits for them with sigwait. The handler therefore runs as ordinary code, not in a
// signal context: it may lock, print and remove files. It runs at most once. A signal that the
// tool inherited as ignored (nohup's SIGHUP) is left alone and stays ignored.
//
// Make the object on the main thread before other threads start; the destructor stops the
// watcher thread and restores the signal mask.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace nivexctl {

class CInterruptWatcher {
 public:
  explicit CInterruptWatcher(std::function<void(int signal)> onInterrupt);
  ~CInterruptWatcher();

  // Ends the process by the signal's default action, after the tool has cleaned up, so that a
  // calling shell sees that the command was interrupted (and stops a script, as Ctrl-C should).
  [[noreturn]] static void DieBySignal(int signal);
  CInterruptWatcher(const CInterruptWatcher&) = delete;
  CInterruptWatcher& operator=(const CInterruptWatcher&) = delete;

 private:
  void Run();

  std::function<void(int)> m_fnOnInterrupt;
  sigset_t m_setWaited;
  sigset_t m_setPrevious;
  std::atomic<bool> m_bQuit{false};
  std::thread m_thread;
};

}  // namespace nivexctl
