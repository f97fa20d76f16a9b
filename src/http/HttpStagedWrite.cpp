// CStagedFileWrite: the target file of a verified download through memory, written while the
// content is verified (see HttpStagedWrite.h).
#include "HttpStagedWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "vek/FileUtil.h"
#include "vek/ToolUtil.h"

namespace {

// Answers below this size are written the ordinary way, after the verification.
constexpr size_t kMinStagedBytes = 64u << 10;

// The innermost registration of this thread; each links to the one it hides.
thread_local CStagedFileWrite* t_pInnermost = nullptr;

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CStagedFileWrite::CStagedFileWrite(const HttpRequestInfo& request, const std::string& target)
    : m_request(request), m_strTarget(target), m_pOuter(t_pInnermost) {
  t_pInnermost = this;
}

CStagedFileWrite::~CStagedFileWrite() {
  Discard();
  t_pInnermost = m_pOuter;
}

CStagedFileWrite* CStagedFileWrite::For(const HttpRequestInfo& request) {
  for (CStagedFileWrite* staged = t_pInnermost; staged != nullptr; staged = staged->m_pOuter) {
    if (&staged->m_request == &request) return staged;
  }
  return nullptr;
}

void CStagedFileWrite::Start(const std::string& body) {
  Discard();
  // The worker reads the answer's buffer while the verification runs, and the verification
  // swaps the answer out of the record and back. A large string's buffer stays where it is
  // through a swap; a short one lives inside the string object itself and moves with it, so the
  // worker would read bytes that are being rewritten. Short answers gain nothing from an early
  // write anyway: they take the ordinary write afterwards.
  if (body.size() < kMinStagedBytes) return;
  try {
    // Only into a directory that is there already, and never over a directory: the ordinary
    // write afterwards makes the directory and reports a directory target as it always did.
    const std::string dir = vek::CToolUtil::GetFileDirPath(m_strTarget);
    struct stat st;
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const bool bTargetExists = ::stat(m_strTarget.c_str(), &st) == 0;
    if (bTargetExists && !S_ISREG(st.st_mode)) return;

    // A hidden, exclusive name beside the target, as the ordinary write uses.
    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
    const std::string prefix =
        dir + "/." + BaseName(m_strTarget) + ".tmp" + std::to_string(getpid()) + ".";
    for (int attempt = 0; attempt < 100 && m_nFd < 0; ++attempt) {
      char suffix[17];
      std::snprintf(suffix, sizeof(suffix), "%016llx",
                    static_cast<unsigned long long>(random()));
      m_strStaging = prefix + suffix;
      do {
        m_nFd = ::open(m_strStaging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      } while (m_nFd < 0 && errno == EINTR);
      if (m_nFd < 0 && errno != EEXIST) break;
    }
    if (m_nFd < 0) {
      m_strStaging.clear();
      return;
    }
    // A rewrite keeps the mode of the file it replaces.
    if (bTargetExists && ::fchmod(m_nFd, st.st_mode & 07777) != 0) {
      Discard();
      return;
    }
    m_pData = body.data();
    m_nSize = body.size();
    m_worker = std::thread(&CStagedFileWrite::Write, this);
  } catch (...) {
    // No thread (or no memory for a name): the ordinary write does the work.
    Discard();
  }
}

void CStagedFileWrite::Write() {
  // Runs on the worker; m_bWritten is read only after the join.
  m_bWritten = vek::CFileUtil::WriteForFlush(m_nFd, m_pData, m_nSize) && ::fsync(m_nFd) == 0;
}

void CStagedFileWrite::Discard() {
  if (m_worker.joinable()) m_worker.join();
  if (m_nFd >= 0) ::close(m_nFd);
  m_nFd = -1;
  if (!m_strStaging.empty()) ::unlink(m_strStaging.c_str());
  m_strStaging.clear();
  m_pData = nullptr;
  m_nSize = 0;
  m_bWritten = false;
}

bool CStagedFileWrite::Commit(const std::string& body) {
  if (m_worker.joinable()) m_worker.join();
  // The answer must be the very buffer that was written, whole.
  if (m_nFd < 0 || !m_bWritten || body.data() != m_pData || body.size() != m_nSize) {
    Discard();
    return false;
  }
  const int closed = ::close(m_nFd);
  m_nFd = -1;
  if ((closed != 0 && errno != EINTR) || ::rename(m_strStaging.c_str(), m_strTarget.c_str()) != 0) {
    Discard();
    return false;
  }
  m_strStaging.clear();
  m_pData = nullptr;
  m_nSize = 0;
  m_bWritten = false;
  // The rename itself is made durable too; its failure no longer endangers the content.
  try {
    const std::string dir = vek::CToolUtil::GetFileDirPath(m_strTarget);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      ::fsync(dirFd);
      ::close(dirFd);
    }
  } catch (...) {
  }
  return true;
}
