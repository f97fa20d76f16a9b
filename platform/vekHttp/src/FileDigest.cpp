#include "FileDigest.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "PosixIo.h"

namespace vek {
namespace httpimpl {

namespace {

// One read of the follower: large enough to cost few system calls, small enough to stay in the
// CPU cache while it is hashed.
constexpr size_t kReadBytes = 256u << 10;

}  // namespace

CFileDigest::CFileDigest(int fd, bool bEnabled) : m_nFd(fd), m_bEnabled(bEnabled) {}

CFileDigest::~CFileDigest() { Stop(); }

void CFileDigest::Stop() {
  {
    CStdLock guard(m_lock);
    m_bQuit = true;
  }
  m_wake.notify_all();
  if (m_follower.joinable()) m_follower.join();
}

void CFileDigest::Advance(uint64_t n) {
  if (!m_bEnabled) return;
  {
    CStdLock guard(m_lock);
    if (n <= m_nFinal) return;
    m_nFinal = n;
    if (!m_bStarted) {
      m_bStarted = true;
      try {
        m_follower = std::thread(&CFileDigest::Follow, this);
      } catch (...) {
        // No thread: Finish() digests what is left on the download's own thread.
      }
    }
  }
  m_wake.notify_one();
}

void CFileDigest::Restart(int fd) {
  if (!m_bEnabled) return;
  {
    CStdLock guard(m_lock);
    if (fd >= 0) m_nFd = fd;
    m_nFinal = 0;
    ++m_nGeneration;
    m_bRestarted = true;
    if (!m_follower.joinable()) {
      // No follower to start over: Finish() digests from byte 0.
      m_digest.Reset();
      m_nHashed = 0;
      m_bFailed = false;
      m_nHashedGeneration = m_nGeneration;
    }
  }
  // The follower starts over at once: until it has, what it hashed is of the old bytes, which a
  // Finish() must not take for the new ones (the old file may have been as long).
  m_wake.notify_one();
}

bool CFileDigest::HashRange(int fd, uint64_t from, uint64_t to, char* buffer) {
  while (from < to) {
    const size_t want = to - from < kReadBytes ? static_cast<size_t>(to - from) : kReadBytes;
    size_t got = 0;
    if (!posixio::PReadSome(fd, buffer, want, from, got) || got == 0) return false;
    m_digest.Update(buffer, got);
    from += got;
  }
  return true;
}

void CFileDigest::Follow() {
  std::unique_ptr<char[]> buffer;
  try {
    buffer.reset(new char[kReadBytes]);
  } catch (...) {
    CStdLock guard(m_lock);
    m_bFailed = true;
    m_done.notify_all();
    return;
  }
  CStdLock guard(m_lock);
  uint64_t generation = m_nGeneration;
  m_nHashedGeneration = generation;  // nothing is hashed yet
  for (;;) {
    while (!(m_bQuit || m_nGeneration != generation || m_nHashed < m_nFinal)) guard.Wait(m_wake);
    if (m_bQuit) return;
    if (m_nGeneration != generation) {
      // The file starts again: what was hashed no longer counts.
      generation = m_nGeneration;
      m_digest.Reset();
      m_nHashed = 0;
      m_bFailed = false;
      m_nHashedGeneration = generation;
      m_done.notify_all();
      continue;
    }
    const uint64_t from = m_nHashed;
    const uint64_t to = m_nFinal;
    const int fd = m_nFd;
    guard.Unlock();
    const bool ok = HashRange(fd, from, to, buffer.get());
    guard.Lock();
    if (m_nGeneration != generation) continue;  // a restart came while reading
    if (!ok) {
      m_bFailed = true;
      m_nHashed = m_nFinal;  // nothing more is read; Finish() sees the failure
    } else {
      m_nHashed = to;
    }
    m_done.notify_all();
  }
}

std::string CFileDigest::Finish(uint64_t n, uint32_t& rereads) {
  if (!m_bEnabled) return "";
  Advance(n);
  CStdLock guard(m_lock);
  if (m_bRestarted) ++rereads;
  if (m_follower.joinable()) {
    while (!((m_nHashedGeneration == m_nGeneration && m_nHashed >= n) || m_bFailed)) {
      guard.Wait(m_done);
    }
  }
  if (m_bFailed) return "";
  // Without a follower thread (none could be started), or for what it has not reached.
  if (m_nHashed < n) {
    std::unique_ptr<char[]> buffer(new char[kReadBytes]);
    if (!HashRange(m_nFd, m_nHashed, n, buffer.get())) return "";
    m_nHashed = n;
  }
  if (m_nHashed != n) return "";  // the file is shorter than what was announced as final
  m_bQuit = true;
  m_wake.notify_all();
  guard.Unlock();
  if (m_follower.joinable()) m_follower.join();
  return m_digest.FinalHex();
}

}  // namespace httpimpl
}  // namespace vek
