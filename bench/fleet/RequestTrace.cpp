/*
 * Turns log records into per-request and per-attempt entries by parsing their text. Write() stamps
 * a record with the time of its arrival, takes the lock and picks a parser by the record's source;
 * the parsers append to the shared lists, which Take() empties. Since records carry only end times
 * here, a start is inferred from m_nLastEndMs. StartCall() therefore has to run before each
 * library call, or the idle time since the last request counts into the next one.
 */
#include "RequestTrace.h"

#include <chrono>
#include <cstdlib>

namespace fleet {

namespace {

const char kEngineSource[] = "HttpUtil";
const char kWorkSource[] = "HttpWork";
const char kMd5Suffix[] = ".md5";

bool StartsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares unequal, so no length check is needed.
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The length check comes first because the subtraction would wrap for a shorter text and
  // compare() would throw.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The number after "label" in text, or fallback when the label is not there.
int NumberAfter(const std::string& text, const std::string& label, int fallback) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return fallback;
  // strtol stops at the first non-digit: "http code : 404, curl ret : 0" gives 404 for the first
  // label.
  return static_cast<int>(std::strtol(text.c_str() + at + label.size(), nullptr, 10));
}

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SplitUrl(const std::string& url, std::string& server, std::string& path) {
  size_t begin = url.find("://");
  begin = begin == std::string::npos ? 0 : begin + 3;
  const size_t slash = url.find('/', begin);
  server = url.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
  path = slash == std::string::npos ? std::string() : url.substr(slash);
}

CRequestTrace::CRequestTrace() { vek::CLogMessage::GetInstance()->AddSink(this); }

CRequestTrace::~CRequestTrace() { vek::CLogMessage::GetInstance()->RemoveSink(this); }

void CRequestTrace::StartCall(int64_t nowMs) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_nLastEndMs = nowMs;
}

void CRequestTrace::Take(std::vector<TracedRequest>& requests, std::vector<TracedAttempt>& attempts,
                         std::vector<std::string>& mismatches) {
  std::lock_guard<std::mutex> guard(m_lock);
  requests.swap(m_vecRequests);
  attempts.swap(m_vecAttempts);
  mismatches.swap(m_vecMismatches);
  // The swap left the caller's old contents in the members; clearing drops them.
  m_vecRequests.clear();
  m_vecAttempts.clear();
  m_vecMismatches.clear();
}

void CRequestTrace::Write(const vek::LogRecord& record, const std::string& /*line*/) {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> guard(m_lock);
  if (record.strSource == kEngineSource) {
    AddEngineLine(record.strText, now);
  } else if (record.strSource == kWorkSource) {
    AddAttemptLine(record.strText, now);
  }
}

// "<Op> ok : <url>, http code : N" or "<Op> fail : <url>, http code : N, curl ret : N, <detail>".
void CRequestTrace::AddEngineLine(const std::string& text, int64_t nowMs) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) return;
  const std::string verdict = text.substr(space + 1, text.find(' ', space + 1) - space - 1);
  if (verdict != "ok" && verdict != "fail") return;
  const size_t urlBegin = text.find(" : ", space);
  const size_t urlEnd = text.find(", http code : ", urlBegin == std::string::npos ? 0 : urlBegin);
  if (urlBegin == std::string::npos || urlEnd == std::string::npos) return;

  TracedRequest request;
  request.strOperation = text.substr(0, space);
  SplitUrl(text.substr(urlBegin + 3, urlEnd - urlBegin - 3), request.strServer, request.strPath);
  request.bCompanion = EndsWith(request.strPath, kMd5Suffix);
  request.bOk = verdict == "ok";
  request.nHttpCode = NumberAfter(text, ", http code : ", -1);
  request.nCurlCode = request.bOk ? 0 : NumberAfter(text, ", curl ret : ", -1);
  if (!request.bOk) {
    const size_t curl = text.find(", curl ret : ");
    // Starting 2 past the label's own comma finds the comma behind the number; later commas stay
    // in the detail.
    const size_t detail = curl == std::string::npos ? curl : text.find(", ", curl + 2);
    if (detail != std::string::npos) request.strDetail = text.substr(detail + 2);
  }
  // Requests are chained: after StartCall(1000), lines arriving at 1200 and 1500 give 1000-1200
  // and 1200-1500.
  request.nStartMs = m_nLastEndMs;
  request.nEndMs = nowMs;
  m_nLastEndMs = nowMs;
  m_vecRequests.push_back(request);
}

void CRequestTrace::AddAttemptLine(const std::string& text, int64_t nowMs) {
  static const std::string kSuccess = "http request success : ";
  static const std::string kFail = "http request fail : ";
  static const std::string kMismatch = "verify md5 fail";
  TracedAttempt attempt;
  std::string url;
  if (StartsWith(text, kSuccess)) {
    attempt.bOk = true;
    url = text.substr(kSuccess.size(), text.find(", http code") - kSuccess.size());
  } else if (StartsWith(text, kFail)) {
    // The fail line has a space before its comma; leaving that space in the URL would make the
    // ".md5" test miss.
    url = text.substr(kFail.size(), text.find(" , http code") - kFail.size());
  } else {
    if (StartsWith(text, kMismatch)) m_vecMismatches.push_back(text);
    return;
  }
  std::string path;
  SplitUrl(url, attempt.strServer, path);
  attempt.bCompanion = EndsWith(path, kMd5Suffix);
  attempt.nEndMs = nowMs;
  m_vecAttempts.push_back(attempt);
}

}  // namespace fleet
