// The one set of loops around the system calls that a signal may interrupt or that may do part of
// their work, for every library of the tree and the tool (header-only: target vekPosixIo). No
// other file of the tree writes a read, write or open loop, or retries a call on EINTR by hand.
//
// One convention everywhere:
// - a signal (EINTR) retries the call and never reaches the caller;
// - a loop returns true when done, and false with errno set when a call failed; how many bytes
//   it moved is in an out parameter (got), never mixed into the result;
// - a read of no byte is the end of the file; a write that moves no byte at all is an I/O error
//   (EIO), so no loop spins on a descriptor that takes nothing;
// - the opens return the descriptor, or -1 with errno set, as open(2) does.
// What a failure means (a log line, the thread's last error code) is the caller's to say.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace vek {
namespace posixio {

// Calls call() again for as long as it fails (a negative result) with EINTR; its last result.
template <class Call>
auto RetryOnSignal(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto rc = call();
    if (!(rc < 0 && errno == EINTR)) return rc;
  }
}

inline int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  return RetryOnSignal([&] { return ::open(path, flags, mode); });
}

inline int OpenAtRetry(int dirFd, const char* name, int flags, mode_t mode = 0) {
  return RetryOnSignal([&] { return ::openat(dirFd, name, flags, mode); });
}

// Closes fd once: on Linux the descriptor is released even when close(2) says EINTR, so that is
// no failure and the call is never repeated (the number may belong to another file by then).
// False with errno set when the close reports an error (a write that failed late, EIO).
inline bool Close(int fd) { return ::close(fd) == 0 || errno == EINTR; }

// Hands all of data to writeSome (one write(2)-like call: bytes written, or -1 with errno) until
// it is taken; false with errno set when a call fails.
template <class WriteSome>
bool WriteLoop(const char* data, size_t size, WriteSome&& writeSome) {
  while (size > 0) {
    const ssize_t n = RetryOnSignal([&] { return writeSome(data, size); });
    if (n < 0) return false;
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

// One read(2) of at most size bytes at the descriptor's position: got is what it read, 0 at the
// end of the file. False with errno set when the read fails.
inline bool ReadSome(int fd, char* data, size_t size, size_t& got) {
  const ssize_t n = RetryOnSignal([&] { return ::read(fd, data, size); });
  got = n > 0 ? static_cast<size_t>(n) : 0;
  return n >= 0;
}

// One pread(2) of at most size bytes at offset, leaving the descriptor's position alone; as
// ReadSome.
inline bool PReadSome(int fd, char* data, size_t size, uint64_t offset, size_t& got) {
  const ssize_t n =
      RetryOnSignal([&] { return ::pread(fd, data, size, static_cast<off_t>(offset)); });
  got = n > 0 ? static_cast<size_t>(n) : 0;
  return n >= 0;
}

// Asks readSome (one read(2)-like call: bytes read, 0 at the end, or -1 with errno) until data
// holds size bytes or the source ends; got is what arrived (less than size only at the end).
// False with errno set when a call fails (got still says what arrived before).
template <class ReadSomeCall>
bool ReadLoop(char* data, size_t size, size_t& got, ReadSomeCall&& readSome) {
  got = 0;
  while (got < size) {
    const ssize_t n = RetryOnSignal([&] { return readSome(data + got, size - got); });
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads size bytes from the descriptor's position, fewer only where the file ends first.
inline bool ReadFull(int fd, char* data, size_t size, size_t& got) {
  return ReadLoop(data, size, got,
                  [fd](char* part, size_t length) { return ::read(fd, part, length); });
}

// Reads size bytes at offset, fewer only where the file ends first; the position stays.
inline bool PReadFull(int fd, char* data, size_t size, uint64_t offset, size_t& got) {
  return ReadLoop(data, size, got, [fd, data, offset](char* part, size_t length) {
    // part - data bytes arrived so far; ReadLoop asks for the rest right behind them.
    return ::pread(fd, part, length,
                   static_cast<off_t>(offset + static_cast<uint64_t>(part - data)));
  });
}

// Reads from the descriptor's position to its end, appending to out (a std::string or a vector
// of bytes). sizeHint is the size the caller expects (a regular file's st_size), so a file of
// that size is read into one allocation; without one the buffer starts small and doubles.
// False with errno set when a read fails, with EFBIG as soon as more than cap bytes arrived
// (never more than cap + 1 are read), with ENOMEM when out cannot grow. out keeps what arrived
// in every case.
template <class Container>
bool ReadToEnd(int fd, Container& out, uint64_t cap = UINT64_MAX, uint64_t sizeHint = 0) {
  const size_t base = out.size();
  size_t used = 0;
  // One byte more than the hint, so reaching the end of the file needs no second growth.
  uint64_t chunk = sizeHint > 0 && sizeHint < UINT64_MAX ? sizeHint + 1 : 4096;
  bool ok = true;
  try {
    for (;;) {
      if (base + used == out.size()) {
        // Never hold more than one byte beyond the cap: that byte is what proves the excess.
        uint64_t want = static_cast<uint64_t>(used) + chunk;
        if (cap < UINT64_MAX && want > cap + 1) want = cap + 1;
        out.resize(base + static_cast<size_t>(want));
        if (chunk < (8u << 20)) chunk *= 2;
      }
      size_t got = 0;
      if (!ReadSome(fd, reinterpret_cast<char*>(&out[0]) + base + used, out.size() - base - used,
                    got)) {
        ok = false;
        break;
      }
      if (got == 0) break;
      used += got;
      if (used > cap) {
        errno = EFBIG;
        ok = false;
        break;
      }
    }
  } catch (const std::exception&) {
    errno = ENOMEM;
    ok = false;
  }
  const int saved = errno;
  if (out.size() > base + used) out.resize(base + used);
  errno = saved;
  return ok;
}

}  // namespace posixio
}  // namespace vek
