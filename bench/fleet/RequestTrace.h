// The HTTP requests one agent process sends, as the library's own log records tell them.
//
// Two kinds of record are read while a trace is installed:
// - the engine's line per transfer (source "HttpUtil"): "<Op> ok : <url>, http code : N" at
//   level 5 and "<Op> fail : <url>, http code : N, curl ret : N, <detail>" at level 3, where
//   <url> has no scheme. One line is one request on the wire (a content transfer or a ".md5"
//   companion), so these give the requests per server and how each one ended;
// - the HTTP work's line per attempt of the failover (source "HttpWork"): "http request success :
//   <url>, ..." and "http request fail : <url> , ...", which also fail an attempt whose content did
//   not match its companion.
// A request starts where the previous one of the same call ended (the library makes its attempts
// one after the other on the calling thread), or at the start of the call.
//
// Write() runs on the requesting thread under the logger's lock; the trace has its own lock and
// never logs. Owned by the driver; it removes itself from the logger when destroyed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vek/LogMessage.h"

namespace fleet {

// Wall clock, milliseconds since the epoch (the scenario scripts use the same clock).
int64_t NowMs();

struct TracedRequest {
  int64_t nStartMs = 0;
  int64_t nEndMs = 0;
  std::string strOperation;  // the engine operation: Get, HttpResumableGetToFile, ...
  std::string strServer;     // host[:port] of the request
  std::string strPath;       // path of the request, from its first "/"
  bool bCompanion = false;   // a ".md5" companion request
  bool bOk = false;
  int nHttpCode = -1;
  int nCurlCode = -1;
  std::string strDetail;  // the engine's reason of a failure
};

struct TracedAttempt {
  int64_t nEndMs = 0;
  std::string strServer;
  bool bCompanion = false;
  bool bOk = false;
};

class CRequestTrace : public vek::ILogSink {
 public:
  CRequestTrace();
  ~CRequestTrace() override;
  CRequestTrace(const CRequestTrace&) = delete;
  CRequestTrace& operator=(const CRequestTrace&) = delete;

  // A new call of the library starts now: the next request starts here.
  void StartCall(int64_t nowMs);
  // Hands out what was traced since the last Take() and forgets it.
  void Take(std::vector<TracedRequest>& requests, std::vector<TracedAttempt>& attempts,
            std::vector<std::string>& mismatches);

  int GetLevel() const override { return vek::VEK_LOG_DEBUG; }
  void Write(const vek::LogRecord& record, const std::string& line) override;

 private:
  void AddEngineLine(const std::string& text, int64_t nowMs);
  void AddAttemptLine(const std::string& text, int64_t nowMs);

  std::mutex m_lock;
  int64_t m_nLastEndMs = 0;                  // guarded by m_lock
  std::vector<TracedRequest> m_vecRequests;  // guarded by m_lock
  std::vector<TracedAttempt> m_vecAttempts;  // guarded by m_lock
  std::vector<std::string> m_vecMismatches;  // guarded by m_lock: "verify md5 fail" texts
};

// Splits "host[:port]/path" (a URL with or without its scheme) into server and path.
void SplitUrl(const std::string& url, std::string& server, std::string& path);

}  // namespace fleet
