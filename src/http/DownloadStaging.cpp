// CDownloadCall, its staging: where the content of a download call waits until it is verified
// (the staging file beside the target, or, for a streamed download whose target directory does
// not exist yet, in the nearest directory that does), and the commit of a streamed download.
// The call itself (its registration, options, rejection and the resumable download's partial
// file) is in DownloadCall.cpp.
#include "http/DownloadCall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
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

// Whether path may be replaced by the staged write: missing, or a regular file the rules of
// CStagedFile accept. Asked quietly; the write after the download names a refused target.
bool MayReplace(const std::string& path) {
  struct stat st;
  std::string why;
  return ::lstat(path.c_str(), &st) != 0 || vek::CSafeFile::IsWritableRegularFile(st, why);
}

// Copies the whole file from into to (both at hand as descriptors, to at its byte 0), with the
// disk writes started as it goes, for a durable commit right after. False with the thread's last
// error code set.
bool CopyFile(int from, int to) {
  std::vector<char> buffer(1u << 20);
  vek::CFlushingWriter writer(to);
  for (uint64_t offset = 0;;) {
    size_t got = 0;
    if (!vek::posixio::PReadSome(from, buffer.data(), buffer.size(), offset, got)) {
      vek::CToolUtil::SetLastErrorCode(errno);
      return false;
    }
    if (got == 0) return true;
    if (!writer.Write(buffer.data(), got)) return false;
    offset += got;
  }
}

}  // namespace

bool CDownloadCall::BeginStaging() {
  CDownloadCall& owner = Owner();
  if (owner.m_eKind == EDownloadKind::kResumable) {
    // Its staging file is begun by the engine if a server restarts the file; the partial file
    // itself must be one that may be written, which is checked before any request.
    return vek::CSafeFile::CheckWritable(owner.m_request.strFilePath);
  }
  if (owner.m_eKind == EDownloadKind::kFileThroughMemory ||
      owner.m_eKind == EDownloadKind::kFileStreamed) {
    // Written while it arrives only into a directory that is there already, and only over a
    // target that may be replaced; otherwise the ordinary write after the download makes the
    // directory and reports what it finds, with its own lines and codes.
    const std::string& path = owner.m_request.strFilePath;
    const std::string dir = vek::CToolUtil::GetFileDirPath(path);
    if (!vek::CDirUtil::IsDir(dir)) {
      return owner.m_eKind == EDownloadKind::kFileStreamed && owner.BeginStagingElsewhere(dir);
    }
    if (!MayReplace(path)) return false;
  }
  return owner.m_staged.Begin(owner.m_request.strFilePath);
}

bool CDownloadCall::BeginStagingElsewhere(const std::string& missingDir) {
  // The directories that MakeDirPath will create lie inside the nearest one that exists, so a
  // staging file there is on the target's file system. Looked at quietly: a directory that may
  // not be written fails the download's own directory step later, with its own line.
  std::string dir = missingDir;
  for (int level = 0; level < 256 && !vek::CDirUtil::IsDir(dir); ++level) {
    const std::string up = vek::CToolUtil::GetFileDirPath(dir);
    if (up == dir) return false;
    dir = up;
  }
  if (!vek::CDirUtil::IsDir(dir) || ::access(dir.c_str(), W_OK | X_OK) != 0) return false;
  // Named after the target, so a reader of the directory sees whose download it is.
  const std::string standIn =
      (dir == "/" ? dir : dir + "/") + vek::CToolUtil::GetFileName(m_request.strFilePath);
  if (!MayReplace(standIn) || !m_staged.Begin(standIn)) return false;
  m_bStagedElsewhere = true;
  return true;
}

bool CDownloadCall::CommitStreamed() {
  CDownloadCall& owner = Owner();
  if (!owner.m_bStagedElsewhere) return owner.m_staged.Commit(true);
  // Now that the target's directory exists, the content is copied beside the target and
  // replaces it as any rewrite does; the staging file in the other directory goes either way.
  vek::CStagedFile target;
  bool ok = target.Begin(owner.m_request.strFilePath);
  if (ok && !CopyFile(owner.m_staged.Fd(), target.Fd())) {
    const int err = vek::CToolUtil::GetLastErrorCode();
    VEK_LOG(vek::VEK_LOG_WARN, "cannot write %s: %s; old content kept",
            owner.m_request.strFilePath.c_str(), strerror(err));
    target.Abandon();
    vek::CToolUtil::SetLastErrorCode(err);
    ok = false;
  }
  ok = ok && target.Commit(true);
  const int err = vek::CToolUtil::GetLastErrorCode();
  owner.m_staged.Abandon();
  owner.m_bStagedElsewhere = false;
  vek::CToolUtil::SetLastErrorCode(err);
  return ok;
}

void CDownloadCall::StopStreaming() {
  CDownloadCall& owner = Owner();
  owner.m_staged.Abandon();
  owner.m_bStagedElsewhere = false;
}

}  // namespace nivex
