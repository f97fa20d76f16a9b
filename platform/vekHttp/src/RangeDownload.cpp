#include "RangeDownload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Exchange.h"
#include "FileSink.h"
#include "ResponseHead.h"
#include "RetryRule.h"
#include "StreamDownload.h"
#include "vek/MutexUtil.h"

namespace vek {
namespace httpimpl {

namespace {

using Clock = std::chrono::steady_clock;

// What one range request must deliver.
struct Part {
  uint64_t nFirst = 0;
  uint64_t nLength = 0;  // for the first request: at most this many bytes
  int nAttempts = 0;
};

enum class EPartResult { kOk, kIgnored, kUnusable, kFailed };

// pDigest: the first request's stream only.
struct PartSink : FileSink {
  Part part;
  bool bFirst = false;  // the first request: the total is learnt from it
  int64_t nTotal = -1;  // known total (parts after the first), or learnt (first)
  bool bStarted = false;
  bool bStream = false;  // 200 to the first request: the whole body follows
  bool bBadRange = false;
};

size_t PartWrite(char* data, size_t size, size_t count, void* user) {
  PartSink& sink = *static_cast<PartSink*>(user);
  size_t length = size * count;
  const ResponseHead& head = *sink.pHead;
  if (!Is2xx(head.nStatus)) return length;
  if (!sink.bStarted) {
    sink.bStarted = true;
    if (head.nStatus == 200 && sink.bFirst) {
      sink.bStream = true;
    } else if (head.nStatus != 206 || !head.bHasContentRange || head.bRangeUnsatisfied ||
               head.nRangeTotal < 0 || head.nRangeFirst != sink.part.nFirst) {
      sink.bBadRange = true;
      return 0;
    } else {
      const uint64_t total = static_cast<uint64_t>(head.nRangeTotal);
      const uint64_t wantLast = std::min(sink.part.nFirst + sink.part.nLength, total) - 1;
      if (head.nRangeLast != wantLast || (!sink.bFirst && head.nRangeTotal != sink.nTotal)) {
        sink.bBadRange = true;
        return 0;
      }
      sink.nTotal = head.nRangeTotal;
      sink.part.nLength = head.nRangeLast - head.nRangeFirst + 1;
    }
  }
  if (!sink.bStream && sink.nWritten + length > sink.part.nLength) {
    sink.bBadRange = true;  // more bytes than the range holds
    return 0;
  }
  if (!PWriteAll(sink.nFd, data, length, sink.part.nFirst + sink.nWritten, sink.nErr)) return 0;
  sink.nWritten += length;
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

// The whole file again as one plain stream, from byte 0.
// Empties the file for a new start; an empty one is left alone (see CStagedFile::Truncate).
bool EmptyFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return (st.st_size == 0 || ::ftruncate(fd, 0) == 0) && ::lseek(fd, 0, SEEK_SET) == 0;
}

bool Fallback(CCurlPool& pool, const HttpUtilInfo& info, int fd, CFileDigest& digest,
              CProgress& progress, Clock::time_point deadline, Outcome& outcome,
              HttpTransferResult& result) {
  if (!EmptyFile(fd)) {
    outcome.eCurl = CURLE_WRITE_ERROR;
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot truncate the file";
    return false;
  }
  digest.Restart();
  progress.Set(0);
  outcome = Outcome();
  uint64_t written = 0;
  const bool ok =
      StreamDownload(pool, info, fd, RemainingMs(deadline), 0, digest, progress, written, outcome);
  result.nBytes = written;
  result.nTotal = ok ? static_cast<int64_t>(written) : -1;
  return ok;
}

// The parts after the first one, handed out as workers ask for them, and the contiguous prefix
// of the file that is complete (for the digest). Thread-safe.
class CPartQueue {
 public:
  CPartQueue(uint64_t begin, uint64_t total, uint64_t partSize, CFileDigest& digest)
      : m_nNext(begin), m_nTotal(total), m_nPartSize(partSize), m_nDone(begin), m_digest(digest) {}

  // The next part to fetch (a retry first); false when none is left or the download failed.
  bool Take(Part& part) VEK_EXCLUDES(m_lock) {
    CStdLock guard(m_lock);
    if (m_bFailed) return false;
    if (!m_retries.empty()) {
      part = m_retries.front();
      m_retries.pop_front();
      return true;
    }
    if (m_nNext >= m_nTotal) return false;
    part = Part();
    part.nFirst = m_nNext;
    part.nLength = std::min(m_nPartSize, m_nTotal - m_nNext);
    m_nNext += part.nLength;
    return true;
  }

  void Retry(const Part& part) VEK_EXCLUDES(m_lock) {
    CStdLock guard(m_lock);
    m_retries.push_back(part);
  }

  void Done(const Part& part) VEK_EXCLUDES(m_lock) {
    CStdLock guard(m_lock);
    m_completed[part.nFirst] = part.nLength;
    for (auto it = m_completed.begin(); it != m_completed.end() && it->first == m_nDone;
         it = m_completed.erase(it)) {
      m_nDone += it->second;
    }
    m_digest.Advance(m_nDone);
  }

  // The first failure wins; true when this one is it.
  bool Fail(const Outcome& outcome, bool ignored) VEK_EXCLUDES(m_lock) {
    CStdLock guard(m_lock);
    if (m_bFailed) return false;
    m_bFailed = true;
    m_bIgnored = ignored;
    m_failure = outcome;
    return true;
  }

  bool Failed(Outcome& outcome, bool& ignored) VEK_EXCLUDES(m_lock) {
    CStdLock guard(m_lock);
    outcome = m_failure;
    ignored = m_bIgnored;
    return m_bFailed;
  }

 private:
  CStdMutex m_lock;
  uint64_t m_nNext VEK_GUARDED_BY(m_lock);
  const uint64_t m_nTotal;
  const uint64_t m_nPartSize;
  std::deque<Part> m_retries VEK_GUARDED_BY(m_lock);
  std::map<uint64_t, uint64_t> m_completed
      VEK_GUARDED_BY(m_lock);  // first -> length, beyond m_nDone
  uint64_t m_nDone VEK_GUARDED_BY(m_lock);
  bool m_bFailed VEK_GUARDED_BY(m_lock) = false;
  bool m_bIgnored VEK_GUARDED_BY(m_lock) = false;
  Outcome m_failure VEK_GUARDED_BY(m_lock);
  CFileDigest& m_digest;
};

}  // namespace

bool RangeDownload(CCurlPool& pool, const HttpUtilInfo& info, int fd, CFileDigest& digest,
                   CProgress& progress, Outcome& outcome, HttpTransferResult& result) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(info.nTimeout);

  // The first range, which also tells the size.
  PartSink first;
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1 && !EmptyFile(fd)) {
      outcome.eCurl = CURLE_WRITE_ERROR;
      outcome.nLocalErrno = errno;
      outcome.strDetail = "cannot truncate the file";
      return false;
    }
    first = PartSink();
    first.nFd = fd;
    first.bFirst = true;
    first.part.nFirst = 0;
    first.part.nLength = RangePlan::kFirstRange;
    first.part.nAttempts = attempt;
    first.pDigest = &digest;
    first.pProgress = &progress;
    if (attempt > 1) progress.Set(0);
    outcome = Outcome();
    EPartResult r = FetchPart(pool, info, first, deadline, nullptr, outcome);
    if (r == EPartResult::kOk) break;
    if (first.bStream) digest.Restart();
    if (r != EPartResult::kFailed)
      return Fallback(pool, info, fd, digest, progress, deadline, outcome, result);
    if (attempt >= RangePlan::kMaxAttempts || !Retryable(outcome, deadline)) return false;
  }
  if (first.bStream) {
    // The server ignores ranges: the whole body is in.
    result.nBytes = first.nWritten;
    result.nTotal = static_cast<int64_t>(first.nWritten);
    return true;
  }
  const uint64_t total = static_cast<uint64_t>(first.nTotal);
  result.nTotal = first.nTotal;
  digest.Advance(first.part.nLength);
  if (total <= first.part.nLength) {
    result.nBytes = first.nWritten;
    return true;
  }
  if (!TotalFits(fd, total, 0, outcome)) return false;

  // The rest in parts, fetched by up to kConnections workers (this thread is one of them).
  const uint64_t rest = total - first.part.nLength;
  uint64_t partSize = (rest + RangePlan::kConnections - 1) / RangePlan::kConnections;
  partSize = std::clamp(partSize, RangePlan::kMinPart, RangePlan::kMaxPart);
  CPartQueue queue(first.part.nLength, total, partSize, digest);
  std::atomic<bool> stop{false};

  auto work = [&]() {
    Part part;
    while (queue.Take(part)) {
      PartSink sink;
      sink.nFd = fd;
      sink.part = part;
      sink.nTotal = first.nTotal;
      sink.pProgress = &progress;
      ++sink.part.nAttempts;
      Outcome attempt;
      EPartResult r = FetchPart(pool, info, sink, deadline, &stop, attempt);
      if (r == EPartResult::kOk) {
        queue.Done(sink.part);
        continue;
      }
      // The failed attempt's bytes will come again.
      progress.Add(-static_cast<int64_t>(sink.nWritten));
      if (r == EPartResult::kFailed && sink.part.nAttempts < RangePlan::kMaxAttempts &&
          Retryable(attempt, deadline) && !stop) {
        part.nAttempts = sink.part.nAttempts;
        queue.Retry(part);
        continue;
      }
      if (queue.Fail(attempt, r == EPartResult::kIgnored || r == EPartResult::kUnusable)) {
        stop = true;
      }
      return;
    }
  };
  // A worker thread must not end in an exception (that would end the process).
  auto worker = [&]() {
    try {
      work();
    } catch (...) {
      Outcome failure;
      failure.eCurl = CURLE_OUT_OF_MEMORY;
      failure.nLocalErrno = ENOMEM;
      failure.strDetail = "out of memory";
      queue.Fail(failure, false);
      stop = true;
    }
  };

  const uint64_t parts = (rest + partSize - 1) / partSize;
  const int helpers = static_cast<int>(std::min<uint64_t>(parts, RangePlan::kConnections)) - 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(worker);
    } catch (...) {
      break;  // fewer connections; this thread still works through the queue
    }
  }
  worker();
  for (auto& t : threads) t.join();

  Outcome failure;
  bool ignored = false;
  if (!queue.Failed(failure, ignored)) {
    outcome = Outcome();
    outcome.nStatus = 206;
    result.nBytes = total;
    return true;
  }
  // A server that cannot serve the parts as asked may still serve the file whole.
  if (ignored) return Fallback(pool, info, fd, digest, progress, deadline, outcome, result);
  outcome = failure;
  return false;
}

}  // namespace httpimpl
}  // namespace vek
