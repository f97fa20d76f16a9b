#include "AttemptLog.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "GlobalDomainConfig.h"
#include "TransferOptions.h"
#include "common/NivexFileNames.h"

namespace nivexctl {

namespace {

// The library's warnings that tell the two MD5 failures apart.
constexpr const char kCompanionFailed[] = "download md5 file fail";
constexpr const char kDigestDiffers[] = "verify md5 fail";
constexpr const char kEngineGetFailed[] = "Get fail : ";
constexpr int kCurlWriteError = 23;  // CURLE_WRITE_ERROR

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// What went wrong, by libcurl's result code, in words and with the code: "could not connect
// (curl code 7)", "timed out after 1.5 s (curl code 28)" (seconds: how long the attempt took).
std::string CurlCause(int code, double seconds) {
  std::string words;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      words = "could not resolve the proxy's name";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      words = "could not resolve the host name";
      break;
    case CURLE_COULDNT_CONNECT:
      words = "could not connect";
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      char text[48];
      std::snprintf(text, sizeof(text), "timed out after %.1f s", seconds);
      words = text;
      break;
    }
    case CURLE_PARTIAL_FILE:
      words = "the answer ended early";
      break;
    case CURLE_GOT_NOTHING:
      words = "the server closed the connection without an answer";
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      words = "the connection broke";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      words = "the TLS handshake failed";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      words = "the server's certificate was not accepted";
      break;
    case CURLE_PROXY:
      words = "the proxy refused or failed";
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      words = "too many redirects";
      break;
    default: {
      // libcurl's own words ("Failure when receiving data from the peer").
      const char* text = code >= 0 ? curl_easy_strerror(static_cast<CURLcode>(code)) : nullptr;
      words = text != nullptr ? text : "failed";
      if (!words.empty())
        words[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(words[0])));
    }
  }
  return words + " (curl code " + std::to_string(code) + ")";
}

}  // namespace

CAttemptLog::CAttemptLog(const std::string& callerUrl, bool checkMd5, bool toFile,
                         const CWarningCapture* warnings)
    : m_strCallerUrl(callerUrl),
      m_bCheckMd5(checkMd5),
      m_bToFile(toFile),
      m_pWarnings(warnings),
      m_nMark(warnings != nullptr ? warnings->Mark() : 0),
      m_tLast(std::chrono::steady_clock::now()) {
  m_stage.pContext = reinterpret_cast<uintptr_t>(this);
  m_stage.pfnStageCallback = &CAttemptLog::OnFailedAttempt;
}

void CAttemptLog::Attach(HttpRequestInfo& request) { request.pStageInfo = &m_stage; }

size_t CAttemptLog::ContentAttempts() const {
  size_t n = 0;
  for (const auto& attempt : m_vecAttempts) n += attempt.bCompanion ? 0 : 1;
  return n;
}

std::string CAttemptLog::ContentAttemptsText() const {
  std::string text;
  for (const auto& attempt : m_vecAttempts) {
    if (!attempt.bCompanion) {
      text += (text.empty() ? "" : ", ") + attempt.strServer + " " + attempt.strReason;
    }
  }
  return text;
}

std::string CAttemptLog::ReasonOrCodes(const std::string& reason, const HttpRequestInfo& request) {
  if (!reason.empty()) return reason;
  return "HTTP " + std::to_string(request.nHttpCode) + ", curl code " +
         std::to_string(request.nCurlCode);
}

// Needs m_pWarnings to be set; Classify calls it only after checking that.
int CAttemptLog::CompanionCode(size_t mark) const {
  // The engine's line for the companion request: "Get fail : HOST/PATH.md5, http code : N, ...".
  const std::string line = m_pWarnings->LatestSince(mark, kEngineGetFailed);
  const size_t url = line.find(".md5, http code : ");
  if (url == std::string::npos) return m_nLastCompanionCode;
  // atoi stops at the comma, so ".md5, http code : 404, ..." gives 404. Without such a line, the
  // status noted by the callback is used instead.
  return std::atoi(line.c_str() + url + std::strlen(".md5, http code : "));
}

double CAttemptLog::SecondsSinceLast() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tLast).count();
}

int CAttemptLog::Classify(int httpCode, int curlCode, bool companion, size_t mark, double seconds,
                          std::string& reason) const {
  if (httpCode >= 300 || (httpCode > 0 && httpCode < 200)) {
    reason = "answered HTTP " + std::to_string(httpCode);
    return EXIT_STATUS_HTTP_ERROR;
  }
  if (m_bToFile && curlCode == kCurlWriteError) {
    reason = "the answer could not be written to disk (curl code 23)";
    return EXIT_STATUS_LOCAL_FILE;
  }
  if (httpCode <= 0) {
    reason = curlCode > 0 ? CurlCause(curlCode, seconds)
                          : "no answer (curl code " + std::to_string(curlCode) + ")";
    return EXIT_STATUS_NO_SERVER;
  }
  if (curlCode != 0) {
    reason = "the transfer broke off: " + CurlCause(curlCode, seconds);
    return EXIT_STATUS_NO_SERVER;
  }
  // The transfer itself went well, so the verification refused the content.
  if (!companion && m_bCheckMd5 && m_pWarnings != nullptr) {
    if (m_pWarnings->SeenSince(mark, kCompanionFailed)) {
      reason = "its .md5 companion is missing";
      const int code = CompanionCode(mark);
      if (code >= 300) reason += " (HTTP " + std::to_string(code) + ")";
      return EXIT_STATUS_MD5_MISSING;
    }
    if (m_pWarnings->SeenSince(mark, kDigestDiffers)) {
      reason = "content does not match its .md5 companion";
      return EXIT_STATUS_MD5_MISMATCH;
    }
  }
  std::string latest = m_pWarnings != nullptr ? m_pWarnings->Latest() : std::string();
  reason = "refused by the library" + (latest.empty() ? std::string() : ": " + latest);
  return EXIT_STATUS_FAILED;
}

void CAttemptLog::OnFailedAttempt(uintptr_t context, std::string& domain,
                                  HttpRequestInfo& request) {
  auto* log = reinterpret_cast<CAttemptLog*>(context);
  FailedAttempt attempt;
  attempt.strServer = domain;
  attempt.strUrl = request.strUrl;
  attempt.nHttpCode = request.nHttpCode;
  attempt.nCurlCode = request.nCurlCode;
  attempt.bCompanion = nivex::filenames::IsMd5CompanionUrl(request.strUrl) &&
                       !nivex::filenames::IsMd5CompanionUrl(log->m_strCallerUrl);
  attempt.nKind = log->Classify(attempt.nHttpCode, attempt.nCurlCode, attempt.bCompanion,
                                log->m_nMark, log->SecondsSinceLast(), attempt.strReason);
  log->m_tLast = std::chrono::steady_clock::now();
  if (attempt.bCompanion) {
    log->m_nLastCompanionCode = attempt.nHttpCode;
  } else {
    // What follows belongs to the next attempt.
    if (log->m_pWarnings != nullptr) log->m_nMark = log->m_pWarnings->Mark();
    log->m_nLastCompanionCode = -1;
  }
  log->m_vecAttempts.push_back(attempt);
  if (log->m_fnOnAttempt) log->m_fnOnAttempt(log->m_vecAttempts.back());
}

int CAttemptLog::FailureKind(const HttpRequestInfo& request, std::string& reason) const {
  reason.clear();
  if (request.nFileErrorCode > 0) return EXIT_STATUS_LOCAL_FILE;
  int kind = EXIT_STATUS_FAILED;
  for (const auto& attempt : m_vecAttempts) {
    if (!attempt.bCompanion && KindRank(attempt.nKind) > KindRank(kind)) kind = attempt.nKind;
  }
  // The request's own end: one attempt without the server list, or the verification of a
  // file that arrived (after the transfer's failover).
  std::string own;
  int last =
      Classify(request.nHttpCode, request.nCurlCode, false, m_nMark, SecondsSinceLast(), own);
  if (ContentAttempts() == 0 || KindRank(last) > KindRank(kind) || last == EXIT_STATUS_LOCAL_FILE) {
    kind = last;
    reason = own;
  }
  return kind;
}

std::string CAttemptLog::ServerListNote(const std::string& globalCfgDir) const {
  std::vector<std::string> tried;
  for (const auto& attempt : m_vecAttempts) {
    if (!attempt.bCompanion && !Contains(tried, attempt.strServer))
      tried.push_back(attempt.strServer);
  }
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  if (tried.empty()) config->GetHttpSrvDomain(tried, true);
  std::vector<std::string> configured;
  config->GetHttpSrvDomain(configured, false);
  size_t fromFile = 0;
  for (const auto& server : tried) fromFile += Contains(configured, server) ? 1 : 0;

  const std::string file = nivex::filenames::DomainCfgPath(globalCfgDir);
  struct stat st;
  const bool exists = stat(file.c_str(), &st) == 0;
  std::string source;
  if (fromFile == 0) {
    source =
        "the built-in default servers (" + file + (exists ? " names none)" : " does not exist)");
  } else if (fromFile == tried.size()) {
    source = "the servers of " + file;
  } else {
    source = "the servers of " + file + " and the built-in defaults";
  }
  const std::string host = HostOfUrl(m_strCallerUrl);
  return "the URL's host " + host + " was replaced by " + source + "; --no-server-list sends to " +
         host + " itself, --root DIR reads another installation's domaincfg.ini";
}

}  // namespace nivexctl
