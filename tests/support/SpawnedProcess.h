// Test helper: a program run as a child process, with standard input from /dev/null and its
// output appended to a log file; killed (SIGKILL) and reaped when the object goes, so that no
// child outlives its test. Everything the child needs is made before the fork, and the child
// only calls what is safe there, so a test with threads may use it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace nivextest {

class SpawnedProcess {
 public:
  // args[0] is the program's path.
  SpawnedProcess(std::vector<std::string> args, const std::string& logPath) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    m_nPid = ::fork();
    if (m_nPid == 0) {
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    if (log >= 0) ::close(log);
  }
  ~SpawnedProcess() { Kill(); }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // Whether it still runs (not reaped yet).
  bool Running() {
    int status = 0;
    return m_nPid > 0 && ::waitpid(m_nPid, &status, WNOHANG) == 0;
  }
  // SIGKILL and reap; true when the signal ended it (it was still running).
  bool Kill() {
    if (m_nPid <= 0) return false;
    ::kill(m_nPid, SIGKILL);
    int status = 0;
    const bool reaped = ::waitpid(m_nPid, &status, 0) == m_nPid;
    m_nPid = -1;
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  // Waits for the end: its exit status, or -1 when a signal ended it.
  int Wait() {
    if (m_nPid <= 0) return -1;
    int status = 0;
    const bool reaped = ::waitpid(m_nPid, &status, 0) == m_nPid;
    m_nPid = -1;
    return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_nPid = -1;
};

}  // namespace nivextest
