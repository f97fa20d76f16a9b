// The one set of loops around system calls that may be interrupted or do part of their work, for
// every library of the tree and the tool (header-only: target vekPosixIo). One rule everywhere:
// a signal retries, a short write goes on with the rest, and a write that moves no byte at all is
// an I/O error (EIO), so no loop spins on a descriptor that takes nothing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vek {
namespace posixio {

inline int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

inline int OpenAtRetry(int dirFd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirFd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Hands all of data to writeSome (one write(2)-like call: bytes written, or -1 with errno) until
// it is taken; false with errno set when a call fails.
template <class WriteSome>
bool WriteLoop(const char* data, size_t size, WriteSome&& writeSome) {
  while (size > 0) {
    const ssize_t n = writeSome(data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the whole buffer at the descriptor's position; false with errno set when a write fails.
inline bool WriteAll(int fd, const char* data, size_t size) {
  return WriteLoop(data, size,
                   [fd](const char* part, size_t length) { return ::write(fd, part, length); });
}

// Writes the whole buffer at offset, leaving the descriptor's position alone; false with errno
// set when a write fails.
inline bool PWriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  return WriteLoop(data, size, [fd, &offset](const char* part, size_t length) {
    const ssize_t n = ::pwrite(fd, part, length, static_cast<off_t>(offset));
    if (n > 0) offset += static_cast<uint64_t>(n);
    return n;
  });
}

// Reads from the descriptor's position to its end, appending to out; false with errno set when
// a read fails (what was read stays in out).
inline bool ReadToEnd(int fd, std::string& out) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace posixio
}  // namespace vek
