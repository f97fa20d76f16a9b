#include "StreamDownload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "Exchange.h"
#include "FileSink.h"
#include "PosixIo.h"
#include "ResponseHead.h"
#include "vek/FileUtil.h"

namespace vek {
namespace httpimpl {

namespace {

using Clock = std::chrono::steady_clock;

struct StreamSink : FileSink {
  CFlushingWriter* pWriter = nullptr;  // set: the writes go through it
  bool bRefused = false;               // the announced size did not fit: refusal says why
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
  if (!sink.TakesBody()) return length;  // an error page: read, never written
  if (sink.FirstBytes()) {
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
  } else if (!posixio::WriteAll(sink.nFd, data, length)) {
    sink.nErr = errno;
    return 0;
  }
  sink.nWritten += length;
  sink.pDigest->Advance(sink.nWritten);
  sink.pProgress->Set(sink.nWritten);
  if (sink.nMaxSpeed > 0) Pace(sink, length);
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
    SetRefusal(outcome, sink.refusal.eCurl, sink.refusal.nLocalErrno,
               sink.refusal.strDetail.c_str());
    return false;
  }
  if (sink.nErr != 0) {
    outcome.nLocalErrno = sink.nErr;
    outcome.strDetail = "cannot write the file";
  }
  return outcome.eCurl == CURLE_OK && Is2xx(outcome.nStatus) && sink.nErr == 0;
}

}  // namespace httpimpl
}  // namespace vek
