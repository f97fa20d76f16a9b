#include "ResumeDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "Exchange.h"
#include "FileDigest.h"
#include "FileSink.h"
#include "PosixIo.h"
#include "Progress.h"
#include "ResponseHead.h"
#include "ResumeValidator.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"
#include "vek/ToolUtil.h"

namespace vek {
namespace httpimpl {

namespace {

using Clock = std::chrono::steady_clock;

// The resumable download's sink for one request: decides at the first byte of a 2xx answer
// whether it continues the partial file (206 from exactly its size, of the file the partial one
// began with) or replaces it (200).
struct ResumeSink : FileSink {
  const std::string* pTarget = nullptr;
  CStagedFile* pStaged = nullptr;  // where a restart over a non-empty partial file goes
  CResumeValidator* pValidator = nullptr;
  uint64_t nPartial = 0;    // the file's size when the request was sent
  bool bWhole = false;      // the request asked for the whole file (no Range)
  bool bRestarted = false;  // a 200: the file starts again from byte 0
  bool bBadRange = false;
  bool bRefused = false;  // the announced total does not fit: refusal says why
  Outcome refusal;
};

// At the first bytes of a 206: whether it continues the partial file, and fits.
bool StartContinuation(ResumeSink& sink, const ResponseHead& head) {
  if (sink.bWhole || !head.bHasContentRange || head.bRangeUnsatisfied ||
      head.nRangeFirst != sink.nPartial || !sink.pValidator->Continues(head)) {
    sink.bBadRange = true;
    return false;
  }
  if (head.nRangeTotal > 0 &&
      !TotalFits(sink.nFd, static_cast<uint64_t>(head.nRangeTotal), sink.nPartial, sink.refusal)) {
    sink.bRefused = true;
    return false;
  }
  return true;
}

// At the first bytes of a 200: the server sends the whole file, which starts again from byte 0.
// Over a partial file that is not empty the new content goes beside it, so a restart that fails
// (or is not verified) costs nothing of what the earlier calls fetched.
bool StartRestart(ResumeSink& sink, const ResponseHead& head) {
  if (head.nContentLength > 0 &&
      !TotalFits(sink.nFd, static_cast<uint64_t>(head.nContentLength), 0, sink.refusal)) {
    sink.bRefused = true;
    return false;
  }
  if (sink.nPartial > 0) {
    // A staging file that the caller began is there for this very restart.
    if (!(sink.pStaged->IsActive() ? sink.pStaged->Truncate()
                                   : sink.pStaged->Begin(*sink.pTarget))) {
      sink.nErr = CToolUtil::GetLastErrorCode();
      return false;
    }
    sink.nFd = sink.pStaged->Fd();
  }
  sink.pValidator->Keep(sink.nFd, head);
  sink.nPartial = 0;
  sink.bRestarted = true;
  sink.pDigest->Restart(sink.nFd);
  return true;
}

// At the first bytes of a 2xx answer: a 206 continues the partial file, a 200 replaces it; any
// other answer is none to this request.
bool StartAnswer(ResumeSink& sink, const ResponseHead& head) {
  if (head.nStatus == 206) return StartContinuation(sink, head);
  if (head.nStatus == 200) return StartRestart(sink, head);
  sink.bBadRange = true;
  return false;
}

size_t ResumeWrite(char* data, size_t size, size_t count, void* user) {
  ResumeSink& sink = *static_cast<ResumeSink*>(user);
  const size_t length = size * count;
  if (!sink.TakesBody()) return length;
  const ResponseHead& head = *sink.pHead;
  if (sink.FirstBytes() && !StartAnswer(sink, head)) return 0;
  if (!sink.bRestarted && sink.nWritten + length > head.nRangeLast - head.nRangeFirst + 1) {
    sink.bBadRange = true;  // more bytes than the range holds
    return 0;
  }
  if (!sink.WriteAt(data, length, sink.nPartial + sink.nWritten)) return 0;
  sink.pDigest->Advance(sink.nPartial + sink.nWritten);
  sink.pProgress->SetTotal(head.nStatus == 206 ? head.nRangeTotal : head.nContentLength);
  sink.pProgress->Set(sink.nPartial + sink.nWritten);
  return length;
}

// Opens the partial file. A missing file is created (0644 less the umask, as every new file of a
// download: a hashed prefix that others could write would be continued as if it were ours); an
// existing one must be a regular file of this user with one link (a planted link or FIFO is
// refused, never followed), and loses any set-uid, set-gid or sticky bit. The descriptor, with
// partial its size and created whether this call made it; -1 with outcome saying why.
int OpenPartialFile(const std::string& path, bool& created, uint64_t& partial, Outcome& outcome) {
  const int fd = CSafeFile::OpenForWrite(path, true, 0644, created);
  if (fd < 0) {
    SetRefusal(outcome, CURLE_WRITE_ERROR, errno, "cannot open the target file");
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SetRefusal(outcome, CURLE_WRITE_ERROR, errno, "cannot examine the target file");
    ::close(fd);
    return -1;
  }
  // A download never carries set-uid, set-gid or sticky bits, also not into its partial file.
  if ((st.st_mode & 07000) != 0 && ::fchmod(fd, st.st_mode & 0777) != 0) {
    SetRefusal(outcome, CURLE_WRITE_ERROR, errno,
               "cannot clear the special mode bits of the target file");
    ::close(fd);
    return -1;
  }
  partial = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Closes the partial file at the end of the call; a file this call created is removed again
// (with its validator) when the call failed before a byte arrived. The call's result: ok, unless
// the close failed.
bool ClosePartialFile(const std::string& path, int fd, bool created, bool ok, Outcome& outcome) {
  struct stat after;
  const bool empty = ::fstat(fd, &after) == 0 && after.st_size == 0;
  if (!posixio::Close(fd) && ok) {
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot close the file";
    ok = false;
  }
  if (!ok && created && empty) {
    ::unlink(path.c_str());
    CResumeValidator::Remove(path);
  }
  return ok;
}

// What the answer to one request means for the call.
enum class EAnswer {
  kDone,    // the file is whole (or left for the caller's digest to judge)
  kFailed,  // the call fails; the outcome says why
  kAgain,   // ask again: for the rest, or for the whole file beside the partial one
};

// One call of the resumable download on its open partial file: the requests, each answer's
// meaning, and what is done with the file once the answers end.
class CResume {
 public:
  CResume(CCurlPool& pool, const HttpUtilInfo& info, const HttpTransferOptions& options, int fd,
          uint64_t partial, Outcome& outcome, HttpTransferResult& result);

  // Asks until the file is whole or an answer ends the call; true when the file is whole.
  bool Fetch();
  // The checks after the last answer (the target still the file written, the digest) and the
  // staging file of a restart, committed or abandoned; the call's result.
  bool Finish(bool ok);

 private:
  EAnswer Ask();
  EAnswer Judge(const ResumeSink& sink, const ResponseHead& head, bool ranged);
  EAnswer Unsatisfiable(const ResponseHead& head);
  EAnswer Whole(const ResumeSink& sink, const ResponseHead& head);
  EAnswer Part(const ResumeSink& sink, const ResponseHead& head);
  bool IsWrittenFile();
  bool FinishStaging(bool ok);

  CCurlPool& m_pool;
  const HttpUtilInfo& m_info;
  Outcome& m_outcome;
  HttpTransferResult& m_result;
  const bool m_bDigest;
  const int m_nFd;
  uint64_t m_nPartial;
  CFileDigest m_digest;
  CResumeValidator m_validator;
  CStagedFile m_ownStaging;
  CStagedFile* const m_pStaging;
  CProgress m_progress;
  bool m_bWhole = false;
  bool m_bUnconfirmed = false;  // a 416 left the partial file for the caller to judge by its digest
  const Clock::time_point m_tDeadline;
};

CResume::CResume(CCurlPool& pool, const HttpUtilInfo& info, const HttpTransferOptions& options,
                 int fd, uint64_t partial, Outcome& outcome, HttpTransferResult& result)
    : m_pool(pool),
      m_info(info),
      m_outcome(outcome),
      m_result(result),
      m_bDigest(options.bDigest),
      m_nFd(fd),
      m_nPartial(partial),
      m_digest(fd, options.bDigest),
      m_validator(info.strFilePath, fd, partial == 0),
      m_pStaging(options.pStaged != nullptr ? options.pStaged : &m_ownStaging),
      m_progress(info),
      m_tDeadline(Clock::now() + std::chrono::milliseconds(info.nTimeout)) {
  m_digest.Advance(partial);
  // A staging file the caller began already asks for the whole file again, beside the partial
  // one (the caller found that the partial file an unconfirmed 416 left is not the file). With
  // no partial file left, the file is simply begun in place.
  if (m_pStaging->IsActive() && partial == 0) m_pStaging->Abandon();
  m_bWhole = m_pStaging->IsActive();
}

bool CResume::Fetch() {
  // Each answer must make progress; the time limit ends the rest.
  for (;;) {
    switch (Ask()) {
      case EAnswer::kDone:
        return true;
      case EAnswer::kFailed:
        return false;
      case EAnswer::kAgain:
        break;
    }
  }
}

// One request: for the missing tail of the partial file, or for the whole file.
EAnswer CResume::Ask() {
  TransferContext context;
  ResumeSink sink;
  sink.pHead = &context.head;
  sink.pTarget = &m_info.strFilePath;
  sink.nFd = m_nFd;
  sink.pStaged = m_pStaging;
  sink.pValidator = &m_validator;
  sink.pProgress = &m_progress;
  sink.nPartial = m_nPartial;
  sink.bWhole = m_bWhole;
  sink.pDigest = &m_digest;
  const bool ranged = m_nPartial > 0 && !m_bWhole;
  const std::string range = std::to_string(m_nPartial) + "-";
  ExchangePlan plan;
  plan.nTimeoutMs = RemainingMs(m_tDeadline);
  // A server whose file is no longer the one the partial file began with sends it whole.
  if (ranged && !m_validator.Value().empty()) {
    plan.vecHeaders = {"If-Range: " + m_validator.Value()};
  }
  plan.fnSetup = [&](CURL* handle, EMethod, Outcome&) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    if (ranged) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kFileBufferSize);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &ResumeWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    return true;
  };
  Exchange(m_pool, m_info, plan, context, m_outcome);
  m_nPartial = sink.nPartial + sink.nWritten;
  return Judge(sink, context.head, ranged);
}

EAnswer CResume::Judge(const ResumeSink& sink, const ResponseHead& head, bool ranged) {
  if (sink.bRefused) {
    SetRefusal(m_outcome, sink.refusal.eCurl, sink.refusal.nLocalErrno,
               sink.refusal.strDetail.c_str());
    return EAnswer::kFailed;
  }
  if (sink.nErr != 0) {
    m_outcome.nLocalErrno = sink.nErr;
    m_outcome.strDetail = "cannot write the file";
    return EAnswer::kFailed;
  }
  if (sink.bBadRange) {
    m_outcome.strDetail = "answer does not continue the partial file";
    return EAnswer::kFailed;
  }
  if (m_outcome.eCurl != CURLE_OK) return EAnswer::kFailed;
  if (m_outcome.nStatus == 416 && ranged) return Unsatisfiable(head);
  if (m_outcome.nStatus == 200) return Whole(sink, head);
  if (m_outcome.nStatus == 206) return Part(sink, head);
  if (Is2xx(m_outcome.nStatus)) m_outcome.strDetail = "answer is neither 200 nor 206";
  return EAnswer::kFailed;
}

// A 416 to a request for the tail.
EAnswer CResume::Unsatisfiable(const ResponseHead& head) {
  if (head.bRangeUnsatisfied && head.nRangeTotal == static_cast<int64_t>(m_nPartial)) {
    m_result.nTotal = head.nRangeTotal;
    return EAnswer::kDone;  // nothing is missing
  }
  // The server does not confirm that the partial file is whole: it names no total (as Apache
  // does) or another one (its file changed). Nothing of the partial file is thrown away on that:
  // a caller that verifies judges it by its digest, and otherwise the file starts again from byte
  // 0 beside it, replacing it only once complete.
  if (m_bDigest) {
    m_bUnconfirmed = true;
    return EAnswer::kDone;
  }
  m_bWhole = true;
  return EAnswer::kAgain;
}

// A 200: the whole file, from byte 0.
EAnswer CResume::Whole(const ResumeSink& sink, const ResponseHead& head) {
  // An empty 200 body never reached the sink; the file must still start again.
  if (!sink.bStarted) {
    if (m_nPartial > 0 && !(m_pStaging->IsActive() ? m_pStaging->Truncate()
                                                   : m_pStaging->Begin(m_info.strFilePath))) {
      m_outcome.nLocalErrno = CToolUtil::GetLastErrorCode();
      m_outcome.strDetail = "cannot stage the new file";
      return EAnswer::kFailed;
    }
    m_validator.Keep(m_pStaging->IsActive() ? m_pStaging->Fd() : m_nFd, head);
    m_nPartial = 0;
    m_digest.Restart(m_pStaging->IsActive() ? m_pStaging->Fd() : -1);
  }
  m_result.nTotal = head.nContentLength;
  if (head.nContentLength < 0 || static_cast<uint64_t>(head.nContentLength) == m_nPartial) {
    return EAnswer::kDone;
  }
  m_outcome.strDetail = "answer is shorter than its Content-Length";
  return EAnswer::kFailed;
}

// A 206: the tail, or part of it.
EAnswer CResume::Part(const ResumeSink& sink, const ResponseHead& head) {
  if (!sink.bStarted || sink.nWritten == 0) {
    m_outcome.strDetail = "empty partial answer";
    return EAnswer::kFailed;
  }
  m_result.nTotal = head.nRangeTotal;
  if (head.nRangeTotal < 0 || static_cast<uint64_t>(head.nRangeTotal) == m_nPartial) {
    return EAnswer::kDone;  // the file is whole (a total of "*" cannot say otherwise)
  }
  if (static_cast<uint64_t>(head.nRangeTotal) < m_nPartial) {
    m_outcome.strDetail = "answer runs past its own total";
    return EAnswer::kFailed;
  }
  // The server sent less than the rest: ask for what is still missing.
  if (Clock::now() >= m_tDeadline) {
    m_outcome.eCurl = CURLE_OPERATION_TIMEDOUT;
    m_outcome.strDetail = "time limit reached before the file was whole";
    return EAnswer::kFailed;
  }
  return EAnswer::kAgain;
}

// Written in place: whoever can write the directory could have renamed the file away and put
// another at its name meanwhile. Only the file that was written is the download.
bool CResume::IsWrittenFile() {
  struct stat named;
  struct stat held;
  if (::lstat(m_info.strFilePath.c_str(), &named) != 0 || ::fstat(m_nFd, &held) != 0 ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    m_outcome.nLocalErrno = ESTALE;
    m_outcome.strDetail = "the target file was replaced during the download";
    return false;
  }
  return true;
}

bool CResume::Finish(bool ok) {
  if (ok && !m_pStaging->IsActive()) ok = IsWrittenFile();
  if (ok && m_result.nTotal < 0 && !m_bUnconfirmed) {
    m_result.nTotal = static_cast<int64_t>(m_nPartial);
  }
  if (ok) {
    m_result.nBytes = m_nPartial;
    m_result.strMd5 = m_digest.Finish(m_nPartial, m_result.nDigestRereads);
    if (m_bDigest && m_result.strMd5.empty()) {
      ok = false;
      m_outcome.nLocalErrno = EIO;
      m_outcome.strDetail = "cannot read the file back for its digest";
    }
  }
  // The follower reads the descriptors that are closed below.
  m_digest.Stop();
  return FinishStaging(ok);
}

// A restart into the staging file: it replaces the partial file on success, by the engine or,
// when the caller staged, by the caller once it verified it.
bool CResume::FinishStaging(bool ok) {
  if (!m_pStaging->IsActive()) return ok;
  if (!ok) {
    m_pStaging->Abandon();
  } else if (m_pStaging == &m_ownStaging) {
    if (!m_ownStaging.Commit(false)) {
      ok = false;
      m_outcome.nLocalErrno = CToolUtil::GetLastErrorCode();
      m_outcome.strDetail = "cannot move the download into place";
    }
  } else {
    m_result.bStaged = true;
  }
  return ok;
}

}  // namespace

bool ResumeDownload(CCurlPool& pool, const HttpUtilInfo& info, const HttpTransferOptions& options,
                    Outcome& outcome, HttpTransferResult& result) {
  bool created = false;
  uint64_t partial = 0;
  const int fd = OpenPartialFile(info.strFilePath, created, partial, outcome);
  if (fd < 0) return false;
  // A restart of an earlier call that was killed left its staging file beside this one.
  CStagedFile::RemoveStale(info.strFilePath);
  CResume resume(pool, info, options, fd, partial, outcome, result);
  const bool ok = resume.Finish(resume.Fetch());
  return ClosePartialFile(info.strFilePath, fd, created, ok, outcome);
}

}  // namespace httpimpl
}  // namespace vek
