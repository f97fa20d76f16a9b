#include "FileDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "Exchange.h"
#include "ResumeValidator.h"
#include "vek/FileUtil.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"
#include "vek/ToolUtil.h"

namespace vek {
namespace httpimpl {

bool TotalFits(int fd, uint64_t total, uint64_t present, Outcome& outcome) {
  if (total > kMaxDownloadTotal) {
    outcome.eCurl = CURLE_FILESIZE_EXCEEDED;
    outcome.nLocalErrno = EFBIG;
    outcome.strDetail = "announced size " + std::to_string(total) + " is beyond any download";
    return false;
  }
  struct statvfs fs;
  if (total <= present || ::fstatvfs(fd, &fs) != 0) return true;  // a full disk fails the write
  const uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  const uint64_t free = blocks * static_cast<uint64_t>(fs.f_frsize);
  if (total - present > free) {
    outcome.eCurl = CURLE_FILESIZE_EXCEEDED;
    outcome.nLocalErrno = ENOSPC;
    outcome.strDetail = "announced size " + std::to_string(total) +
                        " is more than the free space of the target's file system";
    return false;
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

struct StreamSink : FileSink {
  CFlushingWriter* pWriter = nullptr;  // set: the writes go through it
  bool bChecked = false;               // the announced size was looked at
  bool bRefused = false;               // and did not fit: refusal says why
  Outcome refusal;
  // Speed limit (0: none): the body may not arrive faster than nMaxSpeed bytes per second,
  // counted from its first byte.
  uint64_t nMaxSpeed = 0;
  Clock::time_point start;
  Clock::time_point deadline;
};

// Holds the transfer back until the bytes so far are due at the limit. The sleep happens
// while libcurl does not read, so the sender is slowed by TCP itself; it never runs past the
// transfer's deadline, where libcurl's time limit takes over.
void Pace(StreamSink& sink, size_t length) {
  Clock::time_point now = Clock::now();
  if (sink.nWritten == length) sink.start = now;
  auto due = sink.start + std::chrono::microseconds(sink.nWritten * 1000000 / sink.nMaxSpeed);
  if (due > sink.deadline) due = sink.deadline;
  if (due > now) std::this_thread::sleep_for(due - now);
}

size_t StreamWrite(char* data, size_t size, size_t count, void* user) {
  StreamSink& sink = *static_cast<StreamSink*>(user);
  size_t length = size * count;
  if (!Is2xx(sink.pHead->nStatus)) return length;  // an error page: read, never written
  if (!sink.bChecked) {
    sink.bChecked = true;
    sink.pProgress->SetTotal(sink.pHead->nContentLength);
    if (sink.pHead->nContentLength > 0 &&
        !TotalFits(sink.nFd, static_cast<uint64_t>(sink.pHead->nContentLength), 0, sink.refusal)) {
      sink.bRefused = true;
      return 0;
    }
  }
  if (sink.pWriter != nullptr) {
    if (!sink.pWriter->Write(data, length)) {
      sink.nErr = errno != 0 ? errno : EIO;
      return 0;
    }
  } else if (!WriteAll(sink.nFd, data, length, sink.nErr)) {
    return 0;
  }
  sink.nWritten += length;
  sink.pDigest->Advance(sink.nWritten);
  sink.pProgress->Set(sink.nWritten);
  if (sink.nMaxSpeed > 0) Pace(sink, length);
  return length;
}

// The resumable download's sink for one request: decides at the first byte of a 2xx answer
// whether it continues the partial file (206 from exactly its size, of the file the partial one
// began with) or replaces it (200).
struct ResumeSink : FileSink {
  const std::string* pTarget = nullptr;
  CStagedFile* pStaged = nullptr;  // where a restart over a non-empty partial file goes
  CResumeValidator* pValidator = nullptr;
  uint64_t nPartial = 0;  // the file's size when the request was sent
  bool bWhole = false;    // the request asked for the whole file (no Range)
  bool bStarted = false;
  bool bRestarted = false;  // a 200: the file starts again from byte 0
  bool bBadRange = false;
  bool bRefused = false;  // the announced total does not fit: refusal says why
  Outcome refusal;
};

size_t ResumeWrite(char* data, size_t size, size_t count, void* user) {
  ResumeSink& sink = *static_cast<ResumeSink*>(user);
  size_t length = size * count;
  const ResponseHead& head = *sink.pHead;
  if (!Is2xx(head.nStatus)) return length;
  if (!sink.bStarted) {
    sink.bStarted = true;
    if (head.nStatus == 206) {
      if (sink.bWhole || !head.bHasContentRange || head.bRangeUnsatisfied ||
          head.nRangeFirst != sink.nPartial || !sink.pValidator->Continues(head)) {
        sink.bBadRange = true;
        return 0;
      }
      if (head.nRangeTotal > 0 && !TotalFits(sink.nFd, static_cast<uint64_t>(head.nRangeTotal),
                                             sink.nPartial, sink.refusal)) {
        sink.bRefused = true;
        return 0;
      }
    } else if (head.nStatus == 200) {
      if (head.nContentLength > 0 &&
          !TotalFits(sink.nFd, static_cast<uint64_t>(head.nContentLength), 0, sink.refusal)) {
        sink.bRefused = true;
        return 0;
      }
      // The server sends the whole file: start again from byte 0. Over a partial file that is
      // not empty the new content goes beside it, so a restart that fails (or is not verified)
      // costs nothing of what the earlier calls fetched.
      if (sink.nPartial > 0) {
        // A staging file that the caller began is there for this very restart.
        if (!(sink.pStaged->IsActive() ? sink.pStaged->Truncate()
                                       : sink.pStaged->Begin(*sink.pTarget))) {
          sink.nErr = CToolUtil::GetLastErrorCode();
          return 0;
        }
        sink.nFd = sink.pStaged->Fd();
      }
      sink.pValidator->Keep(sink.nFd, head);
      sink.nPartial = 0;
      sink.bRestarted = true;
      sink.pDigest->Restart(sink.nFd);
    } else {
      sink.bBadRange = true;
      return 0;
    }
  }
  if (!sink.bRestarted && sink.nWritten + length > head.nRangeLast - head.nRangeFirst + 1) {
    sink.bBadRange = true;  // more bytes than the range holds
    return 0;
  }
  if (!PWriteAll(sink.nFd, data, length, sink.nPartial + sink.nWritten, sink.nErr)) return 0;
  sink.nWritten += length;
  sink.pDigest->Advance(sink.nPartial + sink.nWritten);
  sink.pProgress->SetTotal(head.nStatus == 206 ? head.nRangeTotal : head.nContentLength);
  sink.pProgress->Set(sink.nPartial + sink.nWritten);
  return length;
}

}  // namespace

bool StreamDownload(CCurlPool& pool, const HttpUtilInfo& info, int fd, uint32_t timeoutMs,
                    uint64_t maxSpeed, CFileDigest& digest, CProgress& progress, uint64_t& written,
                    Outcome& outcome, bool bFlushEarly) {
  TransferContext context;
  StreamSink sink;
  CFlushingWriter writer(fd);
  if (bFlushEarly) sink.pWriter = &writer;
  sink.pHead = &context.head;
  sink.nFd = fd;
  sink.pDigest = &digest;
  sink.pProgress = &progress;
  long bufferSize = kFileBufferSize;
  if (maxSpeed > 0) {
    // About eight pieces a second, so the pace is even.
    sink.nMaxSpeed = maxSpeed;
    sink.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bufferSize = static_cast<long>(std::clamp<uint64_t>(maxSpeed / 8, 1024, kFileBufferSize));
  }
  ExchangePlan plan;
  plan.nTimeoutMs = timeoutMs;
  plan.fnSetup = [&](CURL* handle, EMethod, Outcome&) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, bufferSize);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &StreamWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    return true;
  };
  Exchange(pool, info, plan, context, outcome);
  written = sink.nWritten;
  if (sink.bRefused) {
    outcome.eCurl = sink.refusal.eCurl;
    outcome.nLocalErrno = sink.refusal.nLocalErrno;
    outcome.strDetail = sink.refusal.strDetail;
    return false;
  }
  if (sink.nErr != 0) {
    outcome.nLocalErrno = sink.nErr;
    outcome.strDetail = "cannot write the file";
  }
  return outcome.eCurl == CURLE_OK && Is2xx(outcome.nStatus) && sink.nErr == 0;
}

bool ResumeDownload(CCurlPool& pool, const HttpUtilInfo& info, const HttpTransferOptions& options,
                    Outcome& outcome, HttpTransferResult& result) {
  const bool bDigest = options.bDigest;
  // A missing file is created (0644 less the umask, as every new file of a download: a hashed
  // prefix that others could write would be continued as if it were ours); an existing one must
  // be a regular file of this user with one link (a planted link or FIFO is refused, never
  // followed). A file this call creates is removed again when the call fails before a byte
  // arrived.
  bool created = false;
  const int fd = CSafeFile::OpenForWrite(info.strFilePath, true, 0644, created);
  if (fd < 0) {
    outcome.eCurl = CURLE_WRITE_ERROR;
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot open the target file";
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    outcome.eCurl = CURLE_WRITE_ERROR;
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot examine the target file";
    ::close(fd);
    return false;
  }
  // A download never carries set-uid, set-gid or sticky bits, also not into its partial file.
  if ((st.st_mode & 07000) != 0 && ::fchmod(fd, st.st_mode & 0777) != 0) {
    outcome.eCurl = CURLE_WRITE_ERROR;
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot clear the special mode bits of the target file";
    ::close(fd);
    return false;
  }
  // A restart of an earlier call that was killed left its staging file beside this one.
  CStagedFile::RemoveStale(info.strFilePath);
  uint64_t partial = static_cast<uint64_t>(st.st_size);
  CFileDigest digest(fd, bDigest);
  digest.Advance(partial);
  CResumeValidator validator(info.strFilePath, fd, partial == 0);
  CStagedFile ownStaging;
  CStagedFile* staging = options.pStaged != nullptr ? options.pStaged : &ownStaging;
  CProgress progress(info);
  // A staging file the caller began already asks for the whole file again, beside the partial
  // one (the caller found that the partial file an unconfirmed 416 left is not the file). With
  // no partial file left, the file is simply begun in place.
  if (staging->IsActive() && partial == 0) staging->Abandon();
  bool whole = staging->IsActive();
  bool unconfirmed = false;  // a 416 left the partial file for the caller to judge by its digest

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(info.nTimeout);
  bool ok = false;
  // Each answer must make progress; the time limit ends the rest.
  for (;;) {
    TransferContext context;
    ResumeSink sink;
    sink.pHead = &context.head;
    sink.pTarget = &info.strFilePath;
    sink.nFd = fd;
    sink.pStaged = staging;
    sink.pValidator = &validator;
    sink.pProgress = &progress;
    sink.nPartial = partial;
    sink.bWhole = whole;
    sink.pDigest = &digest;
    const bool ranged = partial > 0 && !whole;
    const std::string range = std::to_string(partial) + "-";
    ExchangePlan plan;
    plan.nTimeoutMs = RemainingMs(deadline);
    // A server whose file is no longer the one the partial file began with sends it whole.
    if (ranged && !validator.Value().empty()) plan.vecHeaders = {"If-Range: " + validator.Value()};
    plan.fnSetup = [&](CURL* handle, EMethod, Outcome&) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
      if (ranged) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
      curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kFileBufferSize);
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &ResumeWrite);
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
      return true;
    };
    Exchange(pool, info, plan, context, outcome);
    const ResponseHead& head = context.head;
    partial = sink.nPartial + sink.nWritten;

    if (sink.bRefused) {
      outcome.eCurl = sink.refusal.eCurl;
      outcome.nLocalErrno = sink.refusal.nLocalErrno;
      outcome.strDetail = sink.refusal.strDetail;
      break;
    }
    if (sink.nErr != 0) {
      outcome.nLocalErrno = sink.nErr;
      outcome.strDetail = "cannot write the file";
      break;
    }
    if (sink.bBadRange) {
      outcome.strDetail = "answer does not continue the partial file";
      break;
    }
    if (outcome.eCurl != CURLE_OK) break;
    if (outcome.nStatus == 416 && ranged) {
      if (head.bRangeUnsatisfied && head.nRangeTotal == static_cast<int64_t>(partial)) {
        result.nTotal = head.nRangeTotal;
        ok = true;  // nothing is missing
        break;
      }
      // The server does not confirm that the partial file is whole: it names no total (as
      // Apache does) or another one (its file changed). Nothing of the partial file is thrown
      // away on that: a caller that verifies judges it by its digest, and otherwise the file
      // starts again from byte 0 beside it, replacing it only once complete.
      if (bDigest) {
        unconfirmed = true;
        ok = true;
        break;
      }
      whole = true;
      continue;
    }
    if (outcome.nStatus == 200) {
      // An empty 200 body never reached the sink; the file must still start again.
      if (!sink.bStarted) {
        if (partial > 0 &&
            !(staging->IsActive() ? staging->Truncate() : staging->Begin(info.strFilePath))) {
          outcome.nLocalErrno = CToolUtil::GetLastErrorCode();
          outcome.strDetail = "cannot stage the new file";
          break;
        }
        validator.Keep(staging->IsActive() ? staging->Fd() : fd, head);
        partial = 0;
        digest.Restart(staging->IsActive() ? staging->Fd() : -1);
      }
      result.nTotal = head.nContentLength;
      ok = head.nContentLength < 0 || static_cast<uint64_t>(head.nContentLength) == partial;
      if (!ok) outcome.strDetail = "answer is shorter than its Content-Length";
      break;
    }
    if (outcome.nStatus == 206) {
      if (!sink.bStarted || sink.nWritten == 0) {
        outcome.strDetail = "empty partial answer";
        break;
      }
      result.nTotal = head.nRangeTotal;
      if (head.nRangeTotal < 0 || static_cast<uint64_t>(head.nRangeTotal) == partial) {
        ok = true;  // the file is whole (a total of "*" cannot say otherwise)
        break;
      }
      if (static_cast<uint64_t>(head.nRangeTotal) < partial) {
        outcome.strDetail = "answer runs past its own total";
        break;
      }
      // The server sent less than the rest: ask for what is still missing.
      if (Clock::now() >= deadline) {
        outcome.eCurl = CURLE_OPERATION_TIMEDOUT;
        outcome.strDetail = "time limit reached before the file was whole";
        break;
      }
      continue;
    }
    if (Is2xx(outcome.nStatus)) outcome.strDetail = "answer is neither 200 nor 206";
    break;
  }
  if (ok && !staging->IsActive()) {
    // Written in place: whoever can write the directory could have renamed the file away and
    // put another at its name meanwhile. Only the file that was written is the download.
    struct stat named;
    struct stat held;
    if (::lstat(info.strFilePath.c_str(), &named) != 0 || ::fstat(fd, &held) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      ok = false;
      outcome.nLocalErrno = ESTALE;
      outcome.strDetail = "the target file was replaced during the download";
    }
  }
  if (ok && result.nTotal < 0 && !unconfirmed) result.nTotal = static_cast<int64_t>(partial);
  if (ok) {
    result.nBytes = partial;
    result.strMd5 = digest.Finish(partial, result.nDigestRereads);
    if (bDigest && result.strMd5.empty()) {
      ok = false;
      outcome.nLocalErrno = EIO;
      outcome.strDetail = "cannot read the file back for its digest";
    }
  }
  // The follower reads the descriptors that are closed below.
  digest.Stop();
  if (staging->IsActive()) {
    // A restart into the staging file: it replaces the partial file on success, by the engine
    // or, when the caller staged, by the caller once it verified it.
    if (!ok) {
      staging->Abandon();
    } else if (staging == &ownStaging) {
      if (!ownStaging.Commit(false)) {
        ok = false;
        outcome.nLocalErrno = CToolUtil::GetLastErrorCode();
        outcome.strDetail = "cannot move the download into place";
      }
    } else {
      result.bStaged = true;
    }
  }
  struct stat after;
  const bool empty = ::fstat(fd, &after) == 0 && after.st_size == 0;
  if (::close(fd) != 0 && ok) {
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot close the file";
    ok = false;
  }
  if (!ok && created && empty) {
    ::unlink(info.strFilePath.c_str());
    CResumeValidator::Remove(info.strFilePath);
  }
  return ok;
}

}  // namespace httpimpl
}  // namespace vek
