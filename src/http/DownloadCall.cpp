#include "http/DownloadCall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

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
  if (m_pOwner == nullptr) Unregister(&m_request, this);
}

CDownloadCall* CDownloadCall::For(const vek::HttpUtilInfo& record) {
  for (auto it = t_calls.rbegin(); it != t_calls.rend(); ++it) {
    if (it->pRecord == &record) return it->pCall;
  }
  return nullptr;
}

bool CDownloadCall::BeginStaging() {
  CDownloadCall& owner = Owner();
  if (owner.m_eKind == EDownloadKind::kResumable) {
    // Its staging file is begun by the engine if a server restarts the file; the partial file
    // itself must be one that may be written, which is checked before any request.
    return vek::CSafeFile::CheckWritable(owner.m_request.strFilePath);
  }
  if (owner.m_eKind == EDownloadKind::kFileThroughMemory) {
    // Written while it arrives only into a directory that is there already, and only over a
    // target that may be replaced; otherwise the ordinary write after the download makes the
    // directory and reports what it finds, with its own lines and codes.
    const std::string& path = owner.m_request.strFilePath;
    if (!vek::CDirUtil::IsDir(vek::CToolUtil::GetFileDirPath(path))) return false;
    struct stat st;
    std::string why;
    if (::lstat(path.c_str(), &st) == 0 && !vek::CSafeFile::IsWritableRegularFile(st, why)) {
      return false;
    }
  }
  return owner.m_staged.Begin(owner.m_request.strFilePath);
}

vek::HttpTransferOptions CDownloadCall::Options() {
  CDownloadCall& owner = Owner();
  vek::HttpTransferOptions options;
  options.bDigest = owner.m_bVerify || owner.m_bDigestForProxy;
  if (owner.m_eKind == EDownloadKind::kRange || owner.m_eKind == EDownloadKind::kMaxSpeed ||
      owner.m_eKind == EDownloadKind::kResumable ||
      (owner.m_eKind == EDownloadKind::kFileThroughMemory && owner.m_staged.IsActive())) {
    options.pStaged = &owner.m_staged;
  }
  owner.m_result = vek::HttpTransferResult();
  if (owner.m_eKind == EDownloadKind::kResumable) NotePartial();
  return options;
}

void CDownloadCall::NotePartial() {
  CDownloadCall& owner = Owner();
  struct stat st;
  owner.m_nPartialBefore =
      ::lstat(owner.m_request.strFilePath.c_str(), &st) == 0 && S_ISREG(st.st_mode)
          ? static_cast<int64_t>(st.st_size)
          : -1;
}

void CDownloadCall::Reject(bool bFromCacheProxy) {
  CDownloadCall& owner = Owner();
  switch (owner.m_eKind) {
    case EDownloadKind::kBuffer:
      return;  // the next attempt starts from an empty answer
    case EDownloadKind::kFileThroughMemory:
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
