// The parts every transfer of the engine shares: checking a record, setting the common libcurl
// options, reading the response head, judging the outcome, and reporting it (record codes, log
// line, the thread's last error code).
//
// Nothing here keeps state between calls; everything is safe to use from many threads at once
// with different handles and records.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CurlPool.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// Source name of the engine's log lines.
inline constexpr char kLogSource[] = "HttpUtil";

// Limits a record's time fields must respect (milliseconds); 0 is refused because libcurl would
// read it as "no limit at all".
constexpr uint32_t kMaxTimeLimitMs = 24u * 3600u * 1000u;

// A kept connection idle for more than this many seconds (whole seconds) is closed instead of
// being used again (see ApplyCommonOptions).
constexpr long kMaxReuseIdleSeconds = 5;

// How one operation ended, before it is written into the record.
struct Outcome {
  CURLcode eCurl = CURLE_OK;
  long nStatus = 0;       // final HTTP status, 0 when no answer came
  long nOsErrno = 0;      // errno libcurl saw on its socket, when it saw one
  int nLocalErrno = 0;    // errno of the engine's own file work, when that failed
  bool bStalled = false;  // aborted by the stall limit
  std::string strDetail;  // what went wrong, for the log line
};

// The response head of the current response, filled by HeadCallback. A new status line (a
// redirect, a 100 Continue) starts it afresh, so after the transfer it describes the final
// response.
struct ResponseHead {
  long nStatus = 0;
  int64_t nContentLength = -1;  // -1 when not given, or overridden by a transfer coding
  bool bTransferCoded = false;  // a Transfer-Encoding line came (its length is not the body's)
  // A transfer coding other than chunked that the answer used; the head callback refused the
  // answer at that line, before libcurl decoded any of it.
  std::string strUnaskedCoding;
  bool bHasContentRange = false;
  bool bRangeUnsatisfied = false;  // "bytes */total"
  uint64_t nRangeFirst = 0;
  uint64_t nRangeLast = 0;
  int64_t nRangeTotal = -1;  // -1 when "*"
  // The validators and the date of the answer, as sent (without surrounding blanks).
  std::string strETag;
  std::string strLastModified;
  std::string strDate;
};

// libcurl's header callback (its user pointer a ResponseHead). It refuses an answer whose
// Transfer-Encoding names any coding but chunked: the engine never asks for one (libcurl would
// decode it anyway, and a compressed coding turns a few bytes on the wire into gigabytes).
size_t HeadCallback(char* data, size_t size, size_t count, void* head);

// Parses a Content-Range value ("bytes 0-99/1000", "bytes */1000"); false when malformed.
bool ParseContentRange(const std::string& value, ResponseHead& head);

inline bool Is2xx(long status) { return status >= 200 && status <= 299; }

// Checks what every operation reads: URL (http or https with a host), port, time limits and
// header lines. False with outcome filled when the record is refused; nothing is sent then.
bool ValidateRecord(const HttpUtilInfo& info, Outcome& outcome);

// The record's header lines as a libcurl list, plus an empty "Expect:" (which stops libcurl from
// waiting for a 100 Continue before a body) unless the caller sent an Expect line. With
// bOtherOrigin set (a hop to another scheme, host or port than the request's), the lines of the
// host-bound header names (SetHostBoundHeaders, AddHostBoundHeaders) are left out.
class CHeaderList {
 public:
  CHeaderList(const HttpUtilInfo& info, bool bHasBody, bool bOtherOrigin = false);
  ~CHeaderList() { curl_slist_free_all(m_pList); }
  CHeaderList(const CHeaderList&) = delete;
  CHeaderList& operator=(const CHeaderList&) = delete;
  void Add(const std::string& line);
  curl_slist* Get() const { return m_pList; }
  bool Ok() const { return m_bOk; }

 private:
  curl_slist* m_pList = nullptr;
  bool m_bOk = true;
};

// The host-bound header names, process-wide: names replace the list, or with bAdd join it.
void SetHostBoundHeaderNames(const std::vector<std::string>& names, bool bAdd);

// Per-transfer state that libcurl's callbacks write into: the response head, the error text,
// and the stall watch (the last time a byte moved while bytes were due to move).
struct TransferContext {
  ResponseHead head;
  char szError[CURL_ERROR_SIZE] = {0};
  std::chrono::steady_clock::time_point lastMove;
  curl_off_t nLastDown = -1;
  curl_off_t nLastUp = -1;
  uint32_t nStallSeconds = 0;
  uint32_t nUserTimeoutMs = 0;  // TCP_USER_TIMEOUT of the sockets this transfer opens
  bool bWatching = false;  // bytes are due to move: a body is being sent or an answer has begun
  bool bStalled = false;
  const std::atomic<bool>* pAbort = nullptr;  // set: abort as soon as it turns true
};

enum class EMethod { kGet, kPost, kMimePost };

// One request with its redirects. The engine follows redirects itself, each hop on a fresh easy
// handle: at most 5, http and https only, never from https to http; the port override applies
// while the host stays the request's own, and host-bound header lines are left out on a hop to
// another origin (scheme, host and port). A POST turns into a GET on a 301, 302 or 303, as
// browsers and libcurl do.
struct ExchangePlan {
  EMethod eMethod = EMethod::kGet;
  uint32_t nTimeoutMs = 0;                    // the whole exchange, all hops
  const std::atomic<bool>* pAbort = nullptr;  // set: abort as soon as it turns true
  std::vector<std::string> vecHeaders;        // the engine's own header lines, on every hop
  // The body is as bound to the request's origin as the host-bound header lines: a 307 or 308
  // that would send it to another origin ends the exchange instead.
  bool bBodyHostBound = false;
  // Called for each hop after the common options: sets the write callback and what the method
  // sends (the method is the one of that hop). False stops the exchange; setup then fills the
  // outcome.
  std::function<bool(CURL* handle, EMethod method, Outcome& outcome)> fnSetup;
};

// Runs the exchange; outcome holds libcurl's code, the final status and the detail, and
// context.head the final response's head.
void Exchange(CCurlPool& pool, const HttpUtilInfo& info, const ExchangePlan& plan,
              TransferContext& context, Outcome& outcome);

// Milliseconds left until deadline, at least 1.
uint32_t RemainingMs(std::chrono::steady_clock::time_point deadline);

// The errno value that describes a failed outcome (for CToolUtil::SetLastErrorCode).
int ErrnoFor(const Outcome& outcome);

// URL for log lines: scheme and any user:password@ removed.
std::string UrlForLog(const std::string& url);

// Whether a failed request is worth asking again: a broken connection, a time-out of the
// connection or a server error may pass; a refusal (4xx), a local write error or the end of the
// time limit will not.
bool Retryable(const Outcome& outcome, std::chrono::steady_clock::time_point deadline);

// Writes the outcome into the record (nHttpCode, nCurlCode). A failure is logged at level 3
// with URL, HTTP code, curl code and detail, and sets the thread's last error code; a success
// is logged at level 5.
void Report(HttpUtilInfo& info, const char* operation, bool bSuccess, const Outcome& outcome);

// The write loops of PosixIo.h (a signal retries, a short write goes on, a write of no byte is
// EIO), with the errno of a failure in err.
bool WriteAll(int fd, const char* data, size_t size, int& err);
bool PWriteAll(int fd, const char* data, size_t size, uint64_t offset, int& err);

}  // namespace httpimpl
}  // namespace vek
