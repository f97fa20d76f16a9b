#include "RangeDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Exchange.h"
#include "FileSink.h"
#include "PartQueue.h"
#include "ResponseHead.h"
#include "RetryRule.h"
#include "StreamDownload.h"

namespace vek {
namespace httpimpl {

namespace {

using Clock = std::chrono::steady_clock;

enum class EPartResult { kOk, kIgnored, kUnusable, kFailed };

// pDigest: the first request's stream only.
struct PartSink : FileSink {
  Part part;
  bool bFirst = false;   // the first request: the total is learnt from it
  int64_t nTotal = -1;   // known total (parts after the first), or learnt (first)
  bool bStream = false;  // 200 to the first request: the whole body follows
  bool bBadRange = false;
};

// At a part's first bytes: whether the answer is the range asked for (or, to the first request,
// the whole body); the part then takes the range's total and length.
bool StartPart(PartSink& sink, const ResponseHead& head) {
  if (head.nStatus == 200 && sink.bFirst) {
    sink.bStream = true;
    return true;
  }
  if (head.nStatus != 206 || !head.bHasContentRange || head.bRangeUnsatisfied ||
      head.nRangeTotal < 0 || head.nRangeFirst != sink.part.nFirst) {
    sink.bBadRange = true;
    return false;
  }
  const uint64_t total = static_cast<uint64_t>(head.nRangeTotal);
  const uint64_t wantLast = std::min(sink.part.nFirst + sink.part.nLength, total) - 1;
  if (head.nRangeLast != wantLast || (!sink.bFirst && head.nRangeTotal != sink.nTotal)) {
    sink.bBadRange = true;
    return false;
  }
  sink.nTotal = head.nRangeTotal;
  sink.part.nLength = head.nRangeLast - head.nRangeFirst + 1;
  return true;
}

size_t PartWrite(char* data, size_t size, size_t count, void* user) {
  PartSink& sink = *static_cast<PartSink*>(user);
  const size_t length = size * count;
  if (!sink.TakesBody()) return length;
  const ResponseHead& head = *sink.pHead;
  if (sink.FirstBytes() && !StartPart(sink, head)) return 0;
  if (!sink.bStream && sink.nWritten + length > sink.part.nLength) {
    sink.bBadRange = true;  // more bytes than the range holds
    return 0;
  }
  if (!sink.WriteAt(data, length, sink.part.nFirst + sink.nWritten)) return 0;
  if (sink.bFirst) sink.pProgress->SetTotal(sink.bStream ? head.nContentLength : head.nRangeTotal);
  sink.pProgress->Add(static_cast<int64_t>(length));
  // A stream is written once, front to back: its bytes are final as they land.
  if (sink.bStream) sink.pDigest->Advance(sink.nWritten);
  return length;
}

// One range request. kIgnored: the server answered a later part with 200; kUnusable: the answer
// was 2xx but its range was not the one asked for (or unsatisfiable).
EPartResult FetchPart(CCurlPool& pool, const HttpUtilInfo& info, PartSink& sink,
                      Clock::time_point deadline, const std::atomic<bool>* abort,
                      Outcome& outcome) {
  TransferContext context;
  sink.pHead = &context.head;
  const std::string range = std::to_string(sink.part.nFirst) + "-" +
                            std::to_string(sink.part.nFirst + sink.part.nLength - 1);
  ExchangePlan plan;
  plan.nTimeoutMs = RemainingMs(deadline);
  plan.pAbort = abort;
  plan.fnSetup = [&](CURL* handle, EMethod, Outcome&) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kFileBufferSize);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &PartWrite);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    return true;
  };
  Exchange(pool, info, plan, context, outcome);
  if (sink.nErr != 0) {
    outcome.nLocalErrno = sink.nErr;
    outcome.strDetail = "cannot write the file";
    return EPartResult::kFailed;
  }
  const long status = outcome.nStatus;
  if (outcome.eCurl == CURLE_OK && status == 416) {
    outcome.strDetail = "range not satisfiable";
    return EPartResult::kUnusable;
  }
  if (sink.bBadRange || (status == 200 && !sink.bFirst)) {
    outcome.strDetail = "answer does not hold the range asked for";
    return status == 200 ? EPartResult::kIgnored : EPartResult::kUnusable;
  }
  if (outcome.eCurl != CURLE_OK || !Is2xx(status)) return EPartResult::kFailed;
  if (sink.bStream) return EPartResult::kOk;
  if (status != 206 || sink.nWritten != sink.part.nLength) {
    outcome.strDetail = "answer is shorter than its range";
    return status == 206 ? EPartResult::kFailed : EPartResult::kUnusable;
  }
  return EPartResult::kOk;
}

// Empties the file for a new start; an empty one is left alone (see CStagedFile::Truncate).
bool EmptyFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return (st.st_size == 0 || ::ftruncate(fd, 0) == 0) && ::lseek(fd, 0, SEEK_SET) == 0;
}

// One ranged download into its file: the first range, which tells the size, then the rest in
// parts on up to kConnections workers, or the whole file as one plain stream where the server
// cannot serve the ranges as asked.
class CRangeDownload {
 public:
  CRangeDownload(CCurlPool& pool, const HttpUtilInfo& info, int fd, CFileDigest& digest,
                 CProgress& progress, Outcome& outcome, HttpTransferResult& result)
      : m_pool(pool),
        m_info(info),
        m_nFd(fd),
        m_digest(digest),
        m_progress(progress),
        m_outcome(outcome),
        m_result(result),
        m_tDeadline(Clock::now() + std::chrono::milliseconds(info.nTimeout)) {}

  bool Run();

 private:
  bool FetchFirst(PartSink& first, bool& finished);
  bool FetchRest(const PartSink& first);
  void Work(CPartQueue& queue, std::atomic<bool>& stop, int64_t total);
  void Worker(CPartQueue& queue, std::atomic<bool>& stop, int64_t total);
  bool Fallback();

  CCurlPool& m_pool;
  const HttpUtilInfo& m_info;
  const int m_nFd;
  CFileDigest& m_digest;
  CProgress& m_progress;
  Outcome& m_outcome;
  HttpTransferResult& m_result;
  const Clock::time_point m_tDeadline;
};

bool CRangeDownload::Run() {
  PartSink first;
  bool finished = false;
  if (!FetchFirst(first, finished)) return finished;
  if (first.bStream) {
    // The server ignores ranges: the whole body is in.
    m_result.nBytes = first.nWritten;
    m_result.nTotal = static_cast<int64_t>(first.nWritten);
    return true;
  }
  const uint64_t total = static_cast<uint64_t>(first.nTotal);
  m_result.nTotal = first.nTotal;
  m_digest.Advance(first.part.nLength);
  if (total <= first.part.nLength) {
    m_result.nBytes = first.nWritten;
    return true;
  }
  if (!TotalFits(m_nFd, total, 0, m_outcome)) return false;
  return FetchRest(first);
}

// The first range, which also tells the size, asked up to kMaxAttempts times. True when it
// arrived (or, from a server that ignores ranges, the whole body); false when the download ends
// without it, finished telling its result (that of the plain stream it fell back to).
bool CRangeDownload::FetchFirst(PartSink& first, bool& finished) {
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1 && !EmptyFile(m_nFd)) {
      SetRefusal(m_outcome, CURLE_WRITE_ERROR, errno, "cannot truncate the file");
      return false;
    }
    first = PartSink();
    first.nFd = m_nFd;
    first.bFirst = true;
    first.part.nFirst = 0;
    first.part.nLength = RangePlan::kFirstRange;
    first.part.nAttempts = attempt;
    first.pDigest = &m_digest;
    first.pProgress = &m_progress;
    if (attempt > 1) m_progress.Set(0);
    m_outcome = Outcome();
    EPartResult r = FetchPart(m_pool, m_info, first, m_tDeadline, nullptr, m_outcome);
    if (r == EPartResult::kOk) return true;
    if (first.bStream) m_digest.Restart();
    if (r != EPartResult::kFailed) {
      finished = Fallback();
      return false;
    }
    if (attempt >= RangePlan::kMaxAttempts || !Retryable(m_outcome, m_tDeadline)) return false;
  }
}

// The rest in parts, fetched by up to kConnections workers (this thread is one of them).
bool CRangeDownload::FetchRest(const PartSink& first) {
  const uint64_t total = static_cast<uint64_t>(first.nTotal);
  const uint64_t rest = total - first.part.nLength;
  uint64_t partSize = (rest + RangePlan::kConnections - 1) / RangePlan::kConnections;
  partSize = std::clamp(partSize, RangePlan::kMinPart, RangePlan::kMaxPart);
  CPartQueue queue(first.part.nLength, total, partSize, m_digest);
  std::atomic<bool> stop{false};
  const uint64_t parts = (rest + partSize - 1) / partSize;
  const int helpers = static_cast<int>(std::min<uint64_t>(parts, RangePlan::kConnections)) - 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back([&] { Worker(queue, stop, first.nTotal); });
    } catch (...) {
      break;  // fewer connections; this thread still works through the queue
    }
  }
  Worker(queue, stop, first.nTotal);
  for (auto& t : threads) t.join();

  Outcome failure;
  bool ignored = false;
  if (!queue.Failed(failure, ignored)) {
    m_outcome = Outcome();
    m_outcome.nStatus = 206;
    m_result.nBytes = total;
    return true;
  }
  // A server that cannot serve the parts as asked may still serve the file whole.
  if (ignored) return Fallback();
  m_outcome = failure;
  return false;
}

// One worker: takes parts until none is left or the download failed; a failed part is asked
// again while the retry rule lets it, else it fails the download.
void CRangeDownload::Work(CPartQueue& queue, std::atomic<bool>& stop, int64_t total) {
  Part part;
  while (queue.Take(part)) {
    PartSink sink;
    sink.nFd = m_nFd;
    sink.part = part;
    sink.nTotal = total;
    sink.pProgress = &m_progress;
    ++sink.part.nAttempts;
    Outcome attempt;
    EPartResult r = FetchPart(m_pool, m_info, sink, m_tDeadline, &stop, attempt);
    if (r == EPartResult::kOk) {
      queue.Done(sink.part);
      continue;
    }
    // The failed attempt's bytes will come again.
    m_progress.Add(-static_cast<int64_t>(sink.nWritten));
    if (r == EPartResult::kFailed && sink.part.nAttempts < RangePlan::kMaxAttempts &&
        Retryable(attempt, m_tDeadline) && !stop) {
      part.nAttempts = sink.part.nAttempts;
      queue.Retry(part);
      continue;
    }
    if (queue.Fail(attempt, r == EPartResult::kIgnored || r == EPartResult::kUnusable)) {
      stop = true;
    }
    return;
  }
}

// A worker thread must not end in an exception (that would end the process).
void CRangeDownload::Worker(CPartQueue& queue, std::atomic<bool>& stop, int64_t total) {
  try {
    Work(queue, stop, total);
  } catch (...) {
    queue.Fail(Refusal(CURLE_OUT_OF_MEMORY, ENOMEM, "out of memory"), false);
    stop = true;
  }
}

// The whole file again as one plain stream, from byte 0.
bool CRangeDownload::Fallback() {
  if (!EmptyFile(m_nFd)) {
    SetRefusal(m_outcome, CURLE_WRITE_ERROR, errno, "cannot truncate the file");
    return false;
  }
  m_digest.Restart();
  m_progress.Set(0);
  m_outcome = Outcome();
  uint64_t written = 0;
  const bool ok = StreamDownload(m_pool, m_info, m_nFd, RemainingMs(m_tDeadline), 0, m_digest,
                                 m_progress, written, m_outcome);
  m_result.nBytes = written;
  m_result.nTotal = ok ? static_cast<int64_t>(written) : -1;
  return ok;
}

}  // namespace

bool RangeDownload(CCurlPool& pool, const HttpUtilInfo& info, int fd, CFileDigest& digest,
                   CProgress& progress, Outcome& outcome, HttpTransferResult& result) {
  return CRangeDownload(pool, info, fd, digest, progress, outcome, result).Run();
}

}  // namespace httpimpl
}  // namespace vek
