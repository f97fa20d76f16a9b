#include "FileDigest.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "vek/AlgorithmUtil.h"

namespace vek {
namespace httpimpl {

namespace {

constexpr size_t kReadBytes = 64u << 10;

}  // namespace

CFileDigest::CFileDigest(int fd, bool bEnabled) : m_nFd(fd), m_bEnabled(bEnabled) {}

CFileDigest::~CFileDigest() = default;

void CFileDigest::Advance(uint64_t) {}

void CFileDigest::Restart(int fd) {
  if (fd >= 0) m_nFd = fd;
  m_bRestarted = true;
}

std::string CFileDigest::Finish(uint64_t n, uint32_t& rereads) {
  if (!m_bEnabled) return "";
  if (m_bRestarted) ++rereads;
  CMd5Digest digest;
  std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  uint64_t at = 0;
  while (at < n) {
    const size_t want = n - at < kReadBytes ? static_cast<size_t>(n - at) : kReadBytes;
    const ssize_t got = ::pread(m_nFd, buffer.get(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "";
    digest.Update(buffer.get(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  return digest.FinalHex();
}

}  // namespace httpimpl
}  // namespace vek
