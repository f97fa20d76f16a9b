// Child processes whose CPU and memory a test controls. Forked without exec; the child only
// makes system calls (no allocation), so forking from a test with other threads is safe.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace nivextest {

class ChildProcess {
 public:
  enum class Kind { kSpin, kSleep };

  // kSpin keeps one CPU busy; kSleep touches memoryKb of memory and sleeps. The name, when
  // given, replaces the child's process name (at most 15 characters).
  explicit ChildProcess(Kind kind, size_t memoryKb = 0, const char* name = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[0]);
      if (name != nullptr) prctl(PR_SET_NAME, name, 0, 0, 0);
      if (memoryKb != 0) {
        void* block = mmap(nullptr, memoryKb * 1024, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED) memset(block, 0x5a, memoryKb * 1024);
      }
      char ready = 'r';
      if (write(fds[1], &ready, 1) != 1) _exit(2);
      close(fds[1]);
      if (kind == Kind::kSpin) {
        volatile unsigned long spin = 0;
        for (;;) ++spin;
      }
      for (;;) pause();
    }
    close(fds[1]);
    char ready = 0;
    if (m_pid > 0 && read(fds[0], &ready, 1) != 1) m_pid = -1;
    close(fds[0]);
  }
  ~ChildProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

}  // namespace nivextest
