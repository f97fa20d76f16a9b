#include "BrokenPipe.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace nivexctl {

namespace {

// True when fd is the write end of a pipe whose reader is gone.
bool ReaderGone(int fd) {
  struct pollfd p = {fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

CBrokenPipe::CBrokenPipe() {
  struct sigaction current;
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    m_bDefault = true;
    ::signal(SIGPIPE, SIG_IGN);
  }
}

void CBrokenPipe::ExitIfBroken(bool stdoutBroken) const {
  if (!m_bDefault) return;
  if (!stdoutBroken && !ReaderGone(STDOUT_FILENO) && !ReaderGone(STDERR_FILENO)) return;
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
  ::raise(SIGPIPE);
}

}  // namespace nivexctl
