// How a destination of the logger (standard error, the log file) writes one finished line: whole,
// through the loops of PosixIo.h, and without SIGPIPE where the descriptor may be a pipe, a FIFO
// or a socket, whose default action would end the process over a log line. Thread-safe (the
// signal mask it changes is the calling thread's); throws nothing.
#pragma once

#include <string>

namespace vek {
namespace logimpl {

// Writes line to fd; bMayBePipe when fd is not known to be a regular file (which cannot raise
// SIGPIPE). 0 when the line went, else the errno that drops the destination. EAGAIN (a
// non-blocking descriptor that is full) loses this line only and is not a failure of the
// destination: 0 too.
int WriteLine(int fd, const std::string& line, bool bMayBePipe);

}  // namespace logimpl
}  // namespace vek
