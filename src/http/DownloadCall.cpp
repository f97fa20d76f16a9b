// CDownloadCall: the call itself, registered for its record on the calling thread, the options
// and result of its transfer steps, the rejection of content that failed verification, and the
// resumable download's partial file held from before each transfer. Its staging file is in
// DownloadStaging.cpp.
#include "http/DownloadCall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "PosixIo.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/SafeFile.h"
#include "vek/ToolUtil.h"

namespace {
constexpr char kLogSource[] = "HttpWork";
}  // namespace

namespace nivex {

namespace {

struct Registration {
  const vek::HttpUtilInfo* pRecord;
  CDownloadCall* pCall;
};

// The calls of this thread, innermost last. A stage callback of the caller may start another
// download on the same thread; its call then sits above this one until it ends.
thread_local std::vector<Registration> t_calls;

void Unregister(const vek::HttpUtilInfo* record, CDownloadCall* call) {
  for (auto it = t_calls.rbegin(); it != t_calls.rend(); ++it) {
    if (it->pRecord == record && it->pCall == call) {
      t_calls.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace

CDownloadCall::CDownloadCall(HttpRequestInfo& request, EDownloadKind kind)
    : m_request(request), m_eKind(kind), m_bVerify(request.bCheckMd5) {
  m_pOwner = For(request);
  if (m_pOwner != nullptr) return;
  t_calls.push_back({&request, this});
  request.bMd5Verified = false;
  request.strMd5.clear();
}

CDownloadCall::~CDownloadCall() {
  Unpin();
  if (m_pOwner == nullptr) Unregister(&m_request, this);
}

CDownloadCall* CDownloadCall::For(const vek::HttpUtilInfo& record) {
  for (auto it = t_calls.rbegin(); it != t_calls.rend(); ++it) {
    if (it->pRecord == &record) return it->pCall;
  }
  return nullptr;
}

vek::HttpTransferOptions CDownloadCall::Options() {
  CDownloadCall& owner = Owner();
  vek::HttpTransferOptions options;
  options.bDigest = owner.m_bVerify || owner.m_bDigestForProxy;
  if (owner.m_eKind == EDownloadKind::kRange || owner.m_eKind == EDownloadKind::kMaxSpeed ||
      owner.m_eKind == EDownloadKind::kResumable ||
      ((owner.m_eKind == EDownloadKind::kFileThroughMemory ||
        owner.m_eKind == EDownloadKind::kFileStreamed) &&
       owner.m_staged.IsActive())) {
    options.pStaged = &owner.m_staged;
  }
  owner.m_result = vek::HttpTransferResult();
  if (owner.m_eKind == EDownloadKind::kResumable) {
    NotePartial();
    if (owner.m_bRestart) {
      owner.m_bRestart = false;
      // Begun, it asks the engine for the whole file again, beside the partial one.
      if (!owner.m_staged.IsActive()) owner.m_staged.Begin(owner.m_request.strFilePath);
    }
  }
  return options;
}

namespace {

// The file at path opened for reading only to hold on to it (a link is not followed, a FIFO
// does not block), or -1 when there is no regular file.
int Pin(const std::string& path) {
  const int fd =
      vek::posixio::OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void CDownloadCall::NotePartial() {
  CDownloadCall& owner = Owner();
  struct stat st;
  owner.m_nPartialBefore =
      ::lstat(owner.m_request.strFilePath.c_str(), &st) == 0 && S_ISREG(st.st_mode)
          ? static_cast<int64_t>(st.st_size)
          : -1;
  // Held from before the transfer, so a file put at the name before the engine opened it is
  // not taken for the one written either.
  owner.Unpin();
  if (owner.m_nPartialBefore >= 0) owner.m_nPinFd = Pin(owner.m_request.strFilePath);
}

void CDownloadCall::AfterTransfer(bool bOk) {
  CDownloadCall& owner = Owner();
  // A file the transfer created is held from the moment the engine, which checked that the
  // name still held it, handed it back.
  if (owner.m_eKind == EDownloadKind::kResumable && bOk && owner.m_nPinFd < 0) {
    owner.m_nPinFd = Pin(owner.m_request.strFilePath);
  }
}

void CDownloadCall::Unpin() {
  if (m_nPinFd >= 0) ::close(m_nPinFd);
  m_nPinFd = -1;
}

bool CDownloadCall::IsWrittenFile() const {
  const CDownloadCall& owner = Owner();
  if (owner.m_eKind != EDownloadKind::kResumable || owner.m_result.bStaged) return true;
  struct stat named;
  struct stat held;
  return owner.m_nPinFd >= 0 && ::lstat(owner.m_request.strFilePath.c_str(), &named) == 0 &&
         ::fstat(owner.m_nPinFd, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

void CDownloadCall::Reject(bool bFromCacheProxy) {
  CDownloadCall& owner = Owner();
  switch (owner.m_eKind) {
    case EDownloadKind::kBuffer:
      return;  // the next attempt starts from an empty answer
    case EDownloadKind::kFileThroughMemory:
    case EDownloadKind::kFileStreamed:
    case EDownloadKind::kRange:
    case EDownloadKind::kMaxSpeed:
      if (owner.m_staged.IsActive())
        owner.m_staged.Truncate();  // nothing of it may reach the target
      return;
    case EDownloadKind::kResumable:
      break;
  }
  if (owner.m_result.bStaged) {
    owner.m_staged.Abandon();  // the partial file never saw the restarted content
    return;
  }
  // A 416 that did not say the partial file is whole, and a digest that is not the file's: the
  // partial file is not the file, but nothing says it holds no true prefix either.
  if (!bFromCacheProxy && owner.m_request.nHttpCode == 416 && owner.m_result.nTotal < 0) {
    owner.m_bRestart = true;
    return;
  }
  const std::string& path = owner.m_request.strFilePath;
  if (bFromCacheProxy && owner.m_nPartialBefore >= 0) {
    bool bCreated = false;
    const int fd = vek::CSafeFile::OpenForWrite(path, false, 0, bCreated);
    if (fd >= 0) {
      if (::ftruncate(fd, owner.m_nPartialBefore) != 0) {
        VEK_LOG(vek::VEK_LOG_WARN, "cannot cut %s back to its %lld bytes before the cache proxy",
                path.c_str(), static_cast<long long>(owner.m_nPartialBefore));
      }
      ::close(fd);
    }
    return;
  }
  vek::CFileUtil::RemoveFile(path);
  vek::CFileUtil::RemoveFile(vek::CSafeFile::ValidatorPath(path));
}

CDownloadCall::CAlias::CAlias(CDownloadCall* call, const HttpRequestInfo& copy) {
  if (call == nullptr) return;
  t_calls.push_back({&copy, &call->Owner()});
  m_bRegistered = true;
}

CDownloadCall::CAlias::~CAlias() {
  if (m_bRegistered) t_calls.pop_back();
}

}  // namespace nivex
