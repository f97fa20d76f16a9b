#include "LogWrite.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "PosixIo.h"

namespace vek {
namespace logimpl {

namespace {

// posixio::WriteAll with SIGPIPE blocked on this thread for the write: the one a write to a
// vanished reader raises (EPIPE) is taken back before the thread's mask is restored, unless one
// was pending already. The signal is thread-directed, so no other thread sees it. False with
// errno set when the write fails.
bool WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, previous;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeSet, &previous) != 0) {
    return posixio::WriteAll(fd, data, size);
  }
  const bool wasBlocked = sigismember(&previous, SIGPIPE) == 1;
  bool wasPending = false;
  if (wasBlocked) {
    sigset_t pending;
    wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  const bool bWritten = posixio::WriteAll(fd, data, size);
  const int error = errno;
  if (!bWritten && error == EPIPE && !wasPending) {
    const struct timespec zero = {0, 0};
    posixio::RetryOnSignal([&] { return sigtimedwait(&pipeSet, nullptr, &zero); });
  }
  if (!wasBlocked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return bWritten;
}

}  // namespace

int WriteLine(int fd, const std::string& line, bool bMayBePipe) {
  const bool bWritten = bMayBePipe ? WriteWithoutSigpipe(fd, line.data(), line.size())
                                   : posixio::WriteAll(fd, line.data(), line.size());
  if (bWritten) return 0;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
}

}  // namespace logimpl
}  // namespace vek
