// CHttpWork: one attempt on one server.
//
// An attempt rewrites the caller's record in place for its server: the SOCKS5 proxy, the
// identity header (once per record), the scheme (HTTPS upgrade with the certificate) and the
// host. Then the record's transfer step runs, and when the call verifies, the content is checked
// against the ".md5" companion of the very URL that delivered it; content that fails the check
// fails this attempt only, and whatever it wrote is discarded before the next one.
#include <string>

#include "GlobalDomainConfig.h"
#include "http/DownloadCall.h"
#include "http/HttpUrl.h"
#include "http/HttpWork.h"
#include "vek/LogMessage.h"
#include "vek/StringUtil.h"

namespace {

constexpr char kLogSource[] = "HttpWork";
const char kUuidHeader[] = "x-nivex-uuid: ";
const char kProxyScheme[] = "socks5h://";

}  // namespace

bool CHttpWork::PrepareHttpRequest(const std::string& domain, HttpRequestInfo& request) {
  if (request.strUrl.empty()) {
    return false;
  }

  if (request.bUseProxy) {
    CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
    const std::string proxyHost = config->GetSock5ProxyHost();
    const int proxyPort = config->GetSock5ProxyPort();
    if (!proxyHost.empty() && proxyPort > 0) {
      request.strProxy = kProxyScheme + proxyHost + ":" + vek::CStringUtil::IntToString(proxyPort);
    }
  }

  // At most once per record, whatever the number of attempts; a host without UUID is not asked
  // again for this record. The engine sends it to this request's host only, never on to a host
  // a server redirects to.
  if (!request.bUuidHeaderAdded) {
    request.bUuidHeaderAdded = true;
    const std::string uuid = GetUuid();
    if (!uuid.empty()) {
      request.vecHeaders.push_back(kUuidHeader + uuid);
    }
  }

  std::string url = request.strUrl;
  const std::string host = GetHostNameByUrl(url);
  if (host.empty()) {
    VEK_LOG(vek::VEK_LOG_ERROR, "GetHostNameByUrl Fail : %s", nivex::ShownUrl(url).c_str());
  }

  url = HttpToHttps(url, request.strCertPath, request.bUseCert);
  request.strUrl = url;

  if (!domain.empty() && domain != host && request.bUseSrvDomain) {
    if (nivex::ReplaceHost(url, host, domain)) {
      request.strUrl = url;
    } else {
      VEK_LOG(vek::VEK_LOG_WARN, "stringReplace Fail : %s", nivex::LoggedUrl(url).c_str());
    }
  }
  return true;
}

bool CHttpWork::DoHttpRequest(const std::string& domain, HttpRequestInfo& request) {
  if (!PrepareHttpRequest(domain, request)) {
    return false;
  }
  if (request.httpRequestCallback == nullptr) {
    VEK_LOG(vek::VEK_LOG_WARN, "httpRequestCallback is empty");
    return false;
  }
  nivex::CDownloadCall* call = nivex::CDownloadCall::For(request);
  bool ok = request.httpRequestCallback(request);
  // A download call decides by what its caller asked for; a record of no call (a POST, whose
  // flag the failover cleared) by its flag.
  const bool verify = call != nullptr ? call->Verifies() : request.bCheckMd5;
  if (ok && verify) {
    const bool isFile = call != nullptr && call->WritesFile();
    ok = HttpCheckRemoteMd5(request, isFile);
    // A partial file that the server did not confirm whole and whose digest is not the file's:
    // the whole file again, beside it, verified in its turn.
    if (!ok && call != nullptr && call->RestartPending()) {
      ok = request.httpRequestCallback(request) && HttpCheckRemoteMd5(request, isFile);
    }
    if (!ok && !isFile) {
      // Content that did not pass its check never reaches the caller, also when this was the
      // last attempt: the answer of a failed call is empty.
      std::string().swap(request.strResponse);
    }
    if (!ok && call != nullptr &&
        (call->Kind() == nivex::EDownloadKind::kRange ||
         call->Kind() == nivex::EDownloadKind::kMaxSpeed)) {
      VEK_LOG(vek::VEK_LOG_WARN, "CheckDownLoadFileMd5 Fail %s", request.strFilePath.c_str());
    }
  }
  LogHttpRequestResult(ok, request);
  return ok;
}

void CHttpWork::LogHttpRequestResult(bool success, const HttpRequestInfo& request) {
  // The texts are built inside VEK_LOG, so that nothing is built while the line's level is off.
  auto code = [](int32_t value) { return vek::CStringUtil::IntToString(value, nullptr, 10); };
  if (success) {
    VEK_LOG(vek::VEK_LOG_INFO, "http request success : %s, http code : %s, curl ret : %s",
            nivex::LoggedUrl(request.strUrl).c_str(), code(request.nHttpCode).c_str(),
            code(request.nCurlCode).c_str());
  } else {
    VEK_LOG(vek::VEK_LOG_WARN, "http request fail : %s , http code : %s, curl ret : %s",
            nivex::LoggedUrl(request.strUrl).c_str(), code(request.nHttpCode).c_str(),
            code(request.nCurlCode).c_str());
  }
}
