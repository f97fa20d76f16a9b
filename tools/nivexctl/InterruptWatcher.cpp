#include "InterruptWatcher.h"

#include <csignal>
#include <cstdlib>
#include <iostream>

namespace nivexctl {

namespace {

// True when the tool was started with signal ignored (nohup does that for SIGHUP, a shell for
// SIGINT of a background job): then it must stay ignored.
bool InheritedAsIgnored(int signal) {
  struct sigaction current;
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

CInterruptWatcher::CInterruptWatcher(std::function<void(int)> onInterrupt)
    : m_fnOnInterrupt(std::move(onInterrupt)) {
  sigemptyset(&m_setWaited);
  // A blocked signal is kept pending even when its action is to ignore it, and sigwait would
  // take it: an ignored one is left out, so that it stays without effect.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (!InheritedAsIgnored(signal)) sigaddset(&m_setWaited, signal);
  }
  // SIGUSR1 only wakes the watcher when the object goes away.
  sigaddset(&m_setWaited, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &m_setWaited, &m_setPrevious);
  m_thread = std::thread(&CInterruptWatcher::Run, this);
}

CInterruptWatcher::~CInterruptWatcher() {
  m_bQuit = true;
  pthread_kill(m_thread.native_handle(), SIGUSR1);
  m_thread.join();
  pthread_sigmask(SIG_SETMASK, &m_setPrevious, nullptr);
}

void CInterruptWatcher::Run() {
  bool handled = false;
  while (true) {
    int signal = 0;
    if (sigwait(&m_setWaited, &signal) != 0) continue;
    if (m_bQuit) return;
    if (signal == SIGUSR1 || handled) continue;
    handled = true;
    m_fnOnInterrupt(signal);
  }
}

void CInterruptWatcher::DieBySignal(int signal) {
  std::cout.flush();  // what the command printed so far is not lost
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  std::_Exit(128 + signal);  // only if the default action did not end the process
}

}  // namespace nivexctl
