#include "FileDownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace vek {
namespace httpimpl {

namespace {

using Clock = std::chrono::steady_clock;

struct StreamSink {
  const ResponseHead* pHead = nullptr;
  int nFd = -1;
  int nErr = 0;
  // Speed limit (0: none): the body may not arrive faster than nMaxSpeed bytes per second,
  // counted from its first byte.
  uint64_t nMaxSpeed = 0;
  uint64_t nBytes = 0;
  Clock::time_point start;
  Clock::time_point deadline;
};

// Holds the transfer back until the bytes so far are due at the limit. The sleep happens
// while libcurl does not read, so the sender is slowed by TCP itself; it never runs past the
// transfer's deadline, where libcurl's time limit takes over.
void Pace(StreamSink& sink, size_t length) {
  Clock::time_point now = Clock::now();
  if (sink.nBytes == 0) sink.start = now;
  sink.nBytes += length;
  auto due = sink.start + std::chrono::microseconds(sink.nBytes * 1000000 / sink.nMaxSpeed);
  if (due > sink.deadline) due = sink.deadline;
  if (due > now) std::this_thread::sleep_for(due - now);
}

size_t StreamWrite(char* data, size_t size, size_t count, void* user) {
  StreamSink& sink = *static_cast<StreamSink*>(user);
  size_t length = size * count;
  if (!Is2xx(sink.pHead->nStatus)) return length;  // an error page: read, never written
  if (!WriteAll(sink.nFd, data, length, sink.nErr)) return 0;
  if (sink.nMaxSpeed > 0) Pace(sink, length);
  return length;
}

// The resumable download's sink: decides at the first byte of a 2xx answer whether it continues
// the partial file (206 from exactly its size) or replaces it (200).
struct ResumeSink {
  const ResponseHead* pHead = nullptr;
  int nFd = -1;
  uint64_t nPartial = 0;
  bool bStarted = false;
  bool bBadRange = false;
  int nErr = 0;
};

size_t ResumeWrite(char* data, size_t size, size_t count, void* user) {
  ResumeSink& sink = *static_cast<ResumeSink*>(user);
  size_t length = size * count;
  const ResponseHead& head = *sink.pHead;
  if (!Is2xx(head.nStatus)) return length;
  if (!sink.bStarted) {
    sink.bStarted = true;
    if (head.nStatus == 206) {
      if (!head.bHasContentRange || head.bRangeUnsatisfied || head.nRangeFirst != sink.nPartial) {
        sink.bBadRange = true;
        return 0;
      }
      if (::lseek(sink.nFd, static_cast<off_t>(sink.nPartial), SEEK_SET) < 0) {
        sink.nErr = errno;
        return 0;
      }
    } else if (head.nStatus == 200) {
      // The server sends the whole file: start again from byte 0.
      if (::ftruncate(sink.nFd, 0) != 0 || ::lseek(sink.nFd, 0, SEEK_SET) != 0) {
        sink.nErr = errno;
        return 0;
      }
    } else {
      sink.bBadRange = true;
      return 0;
    }
  }
  return WriteAll(sink.nFd, data, length, sink.nErr) ? length : 0;
}

}  // namespace

bool StreamDownload(CCurlPool& pool, const HttpUtilInfo& info, int fd, uint32_t timeoutMs,
                    uint64_t maxSpeed, Outcome& outcome) {
  CPooledHandle handle(pool);
  CHeaderList headers(info, false);
  if (!handle.Get() || !headers.Ok()) {
    outcome.eCurl = CURLE_OUT_OF_MEMORY;
    outcome.strDetail = "out of memory";
    return false;
  }
  TransferContext context;
  ApplyCommonOptions(handle, info, timeoutMs, headers, context);
  StreamSink sink;
  sink.pHead = &context.head;
  sink.nFd = fd;
  long bufferSize = kFileBufferSize;
  if (maxSpeed > 0) {
    // About eight pieces a second, so the pace is even.
    sink.nMaxSpeed = maxSpeed;
    sink.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bufferSize = static_cast<long>(std::clamp<uint64_t>(maxSpeed / 8, 1024, kFileBufferSize));
  }
  curl_easy_setopt(handle.Get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle.Get(), CURLOPT_BUFFERSIZE, bufferSize);
  curl_easy_setopt(handle.Get(), CURLOPT_WRITEFUNCTION, &StreamWrite);
  curl_easy_setopt(handle.Get(), CURLOPT_WRITEDATA, &sink);
  Perform(handle.Get(), handle.Multi(), context, outcome);
  if (sink.nErr != 0) {
    outcome.nLocalErrno = sink.nErr;
    outcome.strDetail = "cannot write the file";
  }
  return outcome.eCurl == CURLE_OK && Is2xx(outcome.nStatus) && sink.nErr == 0;
}

bool ResumeDownload(CCurlPool& pool, const HttpUtilInfo& info, Outcome& outcome) {
  // 0644 less the umask, as for any new file; an existing partial file keeps its mode. A file
  // this call creates is removed again when the call fails before a byte arrived.
  bool created = false;
  int fd = ::open(info.strFilePath.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(info.strFilePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    created = fd >= 0;
  }
  if (fd < 0) {
    outcome.eCurl = CURLE_WRITE_ERROR;
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot open the target file";
    return false;
  }
  struct stat st;
  int statErr = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EISDIR);
  if (statErr != 0) {
    outcome.eCurl = CURLE_WRITE_ERROR;
    outcome.nLocalErrno = statErr;
    outcome.strDetail = "target is not a regular file";
    ::close(fd);
    return false;
  }
  const uint64_t partial = static_cast<uint64_t>(st.st_size);

  bool ok = false;
  {
    CPooledHandle handle(pool);
    CHeaderList headers(info, false);
    if (!handle.Get() || !headers.Ok()) {
      outcome.eCurl = CURLE_OUT_OF_MEMORY;
      outcome.strDetail = "out of memory";
      ::close(fd);
      return false;
    }
    TransferContext context;
    ApplyCommonOptions(handle, info, info.nTimeout, headers, context);
    ResumeSink sink;
    sink.pHead = &context.head;
    sink.nFd = fd;
    sink.nPartial = partial;
    std::string range = std::to_string(partial) + "-";
    curl_easy_setopt(handle.Get(), CURLOPT_HTTPGET, 1L);
    if (partial > 0) curl_easy_setopt(handle.Get(), CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(handle.Get(), CURLOPT_BUFFERSIZE, kFileBufferSize);
    curl_easy_setopt(handle.Get(), CURLOPT_WRITEFUNCTION, &ResumeWrite);
    curl_easy_setopt(handle.Get(), CURLOPT_WRITEDATA, &sink);
    Perform(handle.Get(), handle.Multi(), context, outcome);
    const ResponseHead& head = context.head;

    if (sink.nErr != 0) {
      outcome.nLocalErrno = sink.nErr;
      outcome.strDetail = "cannot write the file";
    } else if (sink.bBadRange) {
      outcome.strDetail = "answer does not continue the partial file";
    } else if (outcome.eCurl == CURLE_OK && outcome.nStatus == 416 && partial > 0) {
      if (head.bRangeUnsatisfied && head.nRangeTotal == static_cast<int64_t>(partial)) {
        ok = true;  // nothing is missing
      } else {
        outcome.strDetail = "range not satisfiable";
        // A remote file shorter than the partial one cannot continue it: start afresh next
        // time instead of asking the same question forever.
        if (head.bRangeUnsatisfied && head.nRangeTotal < static_cast<int64_t>(partial) &&
            ::ftruncate(fd, 0) != 0) {
          outcome.nLocalErrno = errno;
        }
      }
    } else if (outcome.eCurl == CURLE_OK && outcome.nStatus == 200) {
      // An empty 200 body never reached the sink; the file must still start again.
      if (!sink.bStarted && ::ftruncate(fd, 0) != 0) {
        outcome.nLocalErrno = errno;
        outcome.strDetail = "cannot truncate the file";
      } else {
        ok = true;
      }
    } else if (outcome.eCurl == CURLE_OK && outcome.nStatus == 206) {
      ok = sink.bStarted;
      if (!ok) outcome.strDetail = "empty partial answer";
    } else if (outcome.eCurl == CURLE_OK && Is2xx(outcome.nStatus)) {
      outcome.strDetail = "answer is neither 200 nor 206";
    }
  }
  struct stat after;
  const bool empty = ::fstat(fd, &after) == 0 && after.st_size == 0;
  if (::close(fd) != 0 && ok) {
    outcome.nLocalErrno = errno;
    outcome.strDetail = "cannot close the file";
    ok = false;
  }
  if (!ok && created && empty) ::unlink(info.strFilePath.c_str());
  return ok;
}

}  // namespace httpimpl
}  // namespace vek
