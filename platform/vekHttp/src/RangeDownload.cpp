#include "RangeDownload.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileDownload.h"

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

struct PartSink {
  const ResponseHead* pHead = nullptr;
  int nFd = -1;
  Part part;
  bool bFirst = false;          // the first request: the total is learnt from it
  int64_t nTotal = -1;          // known total (parts after the first), or learnt (first)
  bool bStarted = false;
  bool bStream = false;         // 200 to the first request: the whole body follows
  bool bBadRange = false;
  uint64_t nWritten = 0;
  int nErr = 0;
  const std::atomic<bool>* pAbort = nullptr;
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
      const uint64_t wantLast =
          std::min(sink.part.nFirst + sink.part.nLength, total) - 1;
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
  return length;
}

uint32_t RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 1 ? 1u : static_cast<uint32_t>(left);
}

// One range request. kIgnored: the server answered a later part with 200; kUnusable: the answer
// was 2xx but its range was not the one asked for (or unsatisfiable) — not worth asking again
// the same way.
EPartResult FetchPart(CCurlPool& pool, const HttpUtilInfo& info, PartSink& sink,
                      Clock::time_point deadline, Outcome& outcome) {
  CPooledHandle handle(pool);
  CHeaderList headers(info, false);
  if (!handle.Get() || !headers.Ok()) {
    outcome.eCurl = CURLE_OUT_OF_MEMORY;
    outcome.strDetail = "out of memory";
    return EPartResult::kFailed;
  }
  TransferContext context;
  context.pAbort = sink.pAbort;
  ApplyCommonOptions(handle, info, RemainingMs(deadline), headers, context);
  sink.pHead = &context.head;
  const std::string range = std::to_string(sink.part.nFirst) + "-" +
                            std::to_string(sink.part.nFirst + sink.part.nLength - 1);
  curl_easy_setopt(handle.Get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle.Get(), CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(handle.Get(), CURLOPT_BUFFERSIZE, kFileBufferSize);
  curl_easy_setopt(handle.Get(), CURLOPT_WRITEFUNCTION, &PartWrite);
  curl_easy_setopt(handle.Get(), CURLOPT_WRITEDATA, &sink);
  outcome = Outcome();
  Perform(handle.Get(), handle.Multi(), context, outcome);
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

// Whether a failed request is worth asking again: a broken connection, a time-out or a server
// error may pass; a refusal (4xx), a local write error or the end of the time limit will not.
bool Retryable(const Outcome& outcome, Clock::time_point deadline) {
  if (outcome.nLocalErrno != 0 || Clock::now() >= deadline) return false;
  if (outcome.eCurl == CURLE_OK) return outcome.nStatus >= 500;
  switch (outcome.eCurl) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_ABORTED_BY_CALLBACK:
      return outcome.bStalled;
    default:
      return false;
  }
}

// The whole file again as one plain stream, from byte 0.
bool Fallback(CCurlPool& pool, const HttpUtilInfo& info, CTempTarget& target,
              Clock::time_point deadline, Outcome& outcome) {
  int err = 0;
  if (!target.Truncate(err)) {
    outcome.eCurl = CURLE_WRITE_ERROR;
    outcome.nLocalErrno = err;
    outcome.strDetail = "cannot truncate the file";
    return false;
  }
  outcome = Outcome();
  return StreamDownload(pool, info, target.Fd(), RemainingMs(deadline), 0, outcome);
}

}  // namespace

bool RangeDownload(CCurlPool& pool, const HttpUtilInfo& info, CTempTarget& target,
                   Outcome& outcome) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(info.nTimeout);
  const int fd = target.Fd();

  // The first range, which also tells the size.
  PartSink first;
  for (int attempt = 1;; ++attempt) {
    first = PartSink();
    first.nFd = fd;
    first.bFirst = true;
    first.part.nFirst = 0;
    first.part.nLength = RangePlan::kFirstRange;
    first.part.nAttempts = attempt;
    EPartResult r = FetchPart(pool, info, first, deadline, outcome);
    if (r == EPartResult::kOk) break;
    if (r != EPartResult::kFailed) return Fallback(pool, info, target, deadline, outcome);
    if (attempt >= RangePlan::kMaxAttempts || !Retryable(outcome, deadline)) return false;
  }
  if (first.bStream) return true;  // the server ignores ranges: the whole body is in
  const uint64_t total = static_cast<uint64_t>(first.nTotal);
  if (total <= first.part.nLength) return true;

  // The rest in parts, fetched by up to kConnections workers (this thread is one of them).
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
    outcome.eCurl = CURLE_WRITE_ERROR;
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot size the file";
    return false;
  }
  const uint64_t rest = total - first.part.nLength;
  uint64_t partSize = (rest + RangePlan::kConnections - 1) / RangePlan::kConnections;
  partSize = std::clamp(partSize, RangePlan::kMinPart, RangePlan::kMaxPart);
  std::deque<Part> queue;
  for (uint64_t at = first.part.nLength; at < total; at += partSize) {
    Part part;
    part.nFirst = at;
    part.nLength = std::min(partSize, total - at);
    queue.push_back(part);
  }

  std::mutex lock;              // guards queue, failure and failed
  std::atomic<bool> stop{false};
  bool failed = false;          // guarded by lock
  bool ignored = false;         // guarded by lock
  Outcome failure;              // guarded by lock

  auto work = [&]() {
    for (;;) {
      Part part;
      {
        std::lock_guard<std::mutex> guard(lock);
        if (failed || queue.empty()) return;
        part = queue.front();
        queue.pop_front();
      }
      PartSink sink;
      sink.nFd = fd;
      sink.part = part;
      sink.nTotal = first.nTotal;
      sink.pAbort = &stop;
      ++sink.part.nAttempts;
      Outcome result;
      EPartResult r = FetchPart(pool, info, sink, deadline, result);
      if (r == EPartResult::kOk) continue;
      std::lock_guard<std::mutex> guard(lock);
      if (failed) return;
      if (r == EPartResult::kFailed && sink.part.nAttempts < RangePlan::kMaxAttempts &&
          Retryable(result, deadline)) {
        part.nAttempts = sink.part.nAttempts;
        queue.push_back(part);
        continue;
      }
      failed = true;
      ignored = (r == EPartResult::kIgnored);
      failure = result;
      stop = true;
      return;
    }
  };
  // A worker thread must not end in an exception (that would end the process).
  auto worker = [&]() {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock);
      if (!failed) {
        failed = true;
        failure = Outcome();
        failure.eCurl = CURLE_OUT_OF_MEMORY;
        failure.nLocalErrno = ENOMEM;
        failure.strDetail = "out of memory";
      }
      stop = true;
    }
  };

  const int helpers = static_cast<int>(std::min<size_t>(queue.size(), RangePlan::kConnections)) - 1;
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

  if (!failed) {
    outcome = Outcome();
    outcome.nStatus = 206;
    return true;
  }
  if (ignored) return Fallback(pool, info, target, deadline, outcome);
  outcome = failure;
  return false;
}

}  // namespace httpimpl
}  // namespace vek
