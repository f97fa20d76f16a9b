#include "FileTransfer.h"

#include <cerrno>
#include <cstdint>

#include "FileDigest.h"
#include "FileSink.h"
#include "Outcome.h"
#include "Progress.h"
#include "RangeDownload.h"
#include "RecordCheck.h"
#include "Report.h"
#include "ResumeDownload.h"
#include "StreamDownload.h"
#include "vek/StagedFile.h"
#include "vek/ToolUtil.h"

namespace vek {
namespace httpimpl {

namespace {

// The checks of a record for a download into a file, before anything is created: a refused
// record is reported here and the transfer does not start.
bool AcceptFileRecord(HttpUtilInfo& info, const char* operation, Outcome& outcome) {
  if (!ValidateRecord(info, outcome)) {
    Report(info, operation, false, outcome);
    return false;
  }
  if (info.strFilePath.empty()) {
    Report(info, operation, false, Refusal(CURLE_BAD_FUNCTION_ARGUMENT, EINVAL, "empty file path"));
    return false;
  }
  return true;
}

// The staging file the download writes: the caller's (emptied), or own begun beside the target.
// Null when neither is usable; the failure is reported then.
CStagedFile* StagingFor(HttpUtilInfo& info, const char* operation,
                        const HttpTransferOptions& options, CStagedFile& own) {
  CStagedFile* staged = options.pStaged;
  if (staged == nullptr) {
    if (!own.Begin(info.strFilePath)) {
      Report(info, operation, false,
             Refusal(CURLE_WRITE_ERROR, CToolUtil::GetLastErrorCode(),
                     "cannot stage the download beside its target"));
      return nullptr;
    }
    return &own;
  }
  if (!staged->IsActive() || !staged->Truncate()) {
    Report(info, operation, false,
           Refusal(CURLE_WRITE_ERROR, EBADF, "the staging file is not usable"));
    return nullptr;
  }
  return staged;
}

// The download itself, into the staging file fd.
bool Download(CCurlPool& pool, HttpUtilInfo& info, EFileMode mode, bool bOwnStaging, int fd,
              CFileDigest& digest, CProgress& progress, Outcome& outcome,
              HttpTransferResult& result) {
  if (mode == EFileMode::kRange) {
    return RangeDownload(pool, info, fd, digest, progress, outcome, result);
  }
  const uint64_t speed = mode == EFileMode::kMaxSpeed ? CHttpUtil::GetMaxSpeed() : 0;
  uint64_t written = 0;
  // A caller that stages the file itself commits it, durably as a rule: its disk writes start
  // while the body arrives, so that flush finds little left. (The speed-limited download is slow
  // enough for the flush to keep up anyway.)
  const bool flushEarly = !bOwnStaging && mode == EFileMode::kStream;
  const bool ok = StreamDownload(pool, info, fd, info.nTimeout, speed, digest, progress, written,
                                 outcome, flushEarly);
  result.nBytes = written;
  if (ok) result.nTotal = static_cast<int64_t>(written);
  return ok;
}

}  // namespace

bool ToFile(CCurlPool& pool, HttpUtilInfo& info, const char* operation, EFileMode mode,
            const HttpTransferOptions& options, HttpTransferResult& result) {
  Outcome outcome;
  if (!AcceptFileRecord(info, operation, outcome)) {
    return false;
  }
  CStagedFile own;
  CStagedFile* staged = StagingFor(info, operation, options, own);
  if (staged == nullptr) return false;
  const int fd = staged->Fd();
  CFileDigest digest(fd, options.bDigest);
  CProgress progress(info);
  bool ok = Download(pool, info, mode, staged == &own, fd, digest, progress, outcome, result);
  if (ok && options.bDigest) {
    result.strMd5 = digest.Finish(result.nBytes, result.nDigestRereads);
    if (result.strMd5.empty()) {
      ok = false;
      outcome.nLocalErrno = EIO;
      outcome.strDetail = "cannot read the file back for its digest";
    }
  }
  if (ok && staged == &own && !own.Commit(false)) {
    ok = false;
    outcome.nLocalErrno = CToolUtil::GetLastErrorCode();
    outcome.strDetail = "cannot move the download into place";
  }
  if (!ok) result.strMd5.clear();
  Report(info, operation, ok, outcome);
  return ok;
}

bool ToResumedFile(CCurlPool& pool, HttpUtilInfo& info, const char* operation,
                   const HttpTransferOptions& options, HttpTransferResult& result) {
  Outcome outcome;
  if (!AcceptFileRecord(info, operation, outcome)) {
    return false;
  }
  bool ok = ResumeDownload(pool, info, options, outcome, result);
  if (!ok) result.strMd5.clear();
  Report(info, operation, ok, outcome);
  return ok;
}

}  // namespace httpimpl
}  // namespace vek
