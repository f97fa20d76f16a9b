#include "StdoutGuard.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "PosixIo.h"

namespace nivexctl {

namespace {
constexpr size_t kFlushAt = 64 * 1024;
}  // namespace

CStdoutGuard::CStdoutGuard() : m_bTerminal(isatty(STDOUT_FILENO) == 1) {}

CStdoutGuard& CStdoutGuard::Install() {
  // Never destroyed: std::cout may be flushed during static destruction.
  static CStdoutGuard* guard = [] {
    auto* created = new CStdoutGuard();
    std::cout.rdbuf(created);
    return created;
  }();
  return *guard;
}

bool CStdoutGuard::FlushLocked() {
  if (m_nError == 0 &&
      !vek::posixio::WriteAll(STDOUT_FILENO, m_strPending.data(), m_strPending.size())) {
    m_nError = errno;
  }
  // After a failure nothing more is written: the output is broken, the command will say so.
  m_strPending.clear();
  return m_nError == 0;
}

bool CStdoutGuard::AppendLocked(const char* data, size_t size) {
  if (m_nError != 0 || m_bClosed) return false;
  m_strPending.append(data, size);
  bool lineEnd = m_bTerminal && std::memchr(data, '\n', size) != nullptr;
  return m_strPending.size() < kFlushAt && !lineEnd ? true : FlushLocked();
}

int CStdoutGuard::overflow(int c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  vek::CStdLock guard(m_lock);
  return AppendLocked(&ch, 1) ? c : traits_type::eof();
}

std::streamsize CStdoutGuard::xsputn(const char* data, std::streamsize size) {
  vek::CStdLock guard(m_lock);
  return AppendLocked(data, static_cast<size_t>(size)) ? size : 0;
}

int CStdoutGuard::sync() {
  vek::CStdLock guard(m_lock);
  if (m_bClosed) return 0;
  return FlushLocked() ? 0 : -1;
}

int CStdoutGuard::Error() {
  vek::CStdLock guard(m_lock);
  return m_nError;
}

bool CStdoutGuard::Finish(std::string& reason) {
  vek::CStdLock guard(m_lock);
  if (!m_bClosed) {
    FlushLocked();
    m_bClosed = true;
    // A descriptor closed by the caller (">&-") is no error while nothing was written to it;
    // had something been, its write failed above already.
    if (!vek::posixio::Close(STDOUT_FILENO) && errno != EBADF && m_nError == 0) {
      m_nError = errno;
    }
  }
  if (m_nError == 0) return true;
  reason = std::strerror(m_nError);
  return false;
}

}  // namespace nivexctl
