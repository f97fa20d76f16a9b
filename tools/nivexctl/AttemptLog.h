// CAttemptLog: the failed attempts of one request, as the library reports them through the
// request's stage callback, and what they mean to the user: what failed in each attempt (as an
// exit status), the kind of the whole failure, and the note that names the servers tried in
// place of the URL's host and where their list came from.
//
// The library tells a content that failed its MD5 check from one whose ".md5" companion could
// not be fetched only in its log ("verify md5 fail ..." against "download md5 file fail ..."),
// so the log reads the library's warnings (CWarningCapture) between attempts. A request that
// does not use the server list gets no callback; its end alone tells (FailureKind).
//
// Used on the requesting thread only: the library calls the callback there.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "IHttpInterface.h"
#include "ToolContext.h"

namespace nivexctl {

// One server that did not deliver.
struct FailedAttempt {
  std::string strServer;
  std::string strUrl;
  int nHttpCode = -1;
  int nCurlCode = -1;
  bool bCompanion = false;         // the attempt fetched the ".md5" companion file
  int nKind = EXIT_STATUS_FAILED;  // what failed, as its exit status
  std::string strReason;
};

class CAttemptLog {
 public:
  // Where the library's warnings since the last content attempt start (CWarningCapture::Mark).
  size_t Mark() const { return m_nMark; }
  // toFile: the engine writes the answer into a file (a write error there is a local one).
  CAttemptLog(const std::string& callerUrl, bool checkMd5, bool toFile,
              const CWarningCapture* warnings);
  CAttemptLog(const CAttemptLog&) = delete;
  CAttemptLog& operator=(const CAttemptLog&) = delete;

  // Points the request's stage record at this log; the log must outlive the request's use.
  void Attach(HttpRequestInfo& request);
  // Called for each failed attempt as it is reported (the download's story).
  void OnEach(std::function<void(const FailedAttempt&)> onAttempt) {
    m_fnOnAttempt = std::move(onAttempt);
  }

  const std::vector<FailedAttempt>& Attempts() const { return m_vecAttempts; }
  // Attempts on the content itself, without those on its companion.
  size_t ContentAttempts() const;
  // Those attempts as "SERVER REASON, SERVER REASON", empty when there were none.
  std::string ContentAttemptsText() const;
  // reason, or the request's codes ("HTTP N, curl code M") when reason is empty.
  static std::string ReasonOrCodes(const std::string& reason, const HttpRequestInfo& request);

  // The kind of the request's failure (an exit status), from what its attempts got furthest
  // and from the request's own end, and a reason of the same kind in reason (empty when the
  // attempts say it all).
  int FailureKind(const HttpRequestInfo& request, std::string& reason) const;

  // For a request over the server list: "the URL's host H was replaced by SOURCE;
  // --no-server-list sends to H itself, --root DIR reads another installation's
  // domaincfg.ini", where SOURCE names the domaincfg.ini in globalCfgDir that listed the servers
  // tried, or the built-in defaults (and why: the file is missing or names none).
  std::string ServerListNote(const std::string& globalCfgDir) const;

 private:
  static void OnFailedAttempt(uintptr_t context, std::string& domain, HttpRequestInfo& request);
  // The HTTP status of the latest failed ".md5" companion request since mark, or -1.
  int CompanionCode(size_t mark) const;
  // What an attempt that ended with these codes failed at, with warnings since mark; seconds is
  // how long it took.
  int Classify(int httpCode, int curlCode, bool companion, size_t mark, double seconds,
               std::string& reason) const;
  // Seconds since the previous attempt ended (or the log was made).
  double SecondsSinceLast() const;

  std::string m_strCallerUrl;
  bool m_bCheckMd5;
  bool m_bToFile;
  const CWarningCapture* m_pWarnings;
  size_t m_nMark;                 // the warnings since the last content attempt's end
  int m_nLastCompanionCode = -1;  // HTTP status of the latest failed companion fetch
  std::chrono::steady_clock::time_point m_tLast;  // the previous attempt's end
  HttpRequestStageInfo m_stage;
  std::vector<FailedAttempt> m_vecAttempts;
  std::function<void(const FailedAttempt&)> m_fnOnAttempt;
};

}  // namespace nivexctl
