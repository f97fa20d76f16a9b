// The routes of a GET download: the cache proxy and the redirect URL that the redirect-info query
// names, then the caller's URL over the server domains.
//
// The redirect-info answer comes from the network, so nothing in it is trusted to shape a URL
// beyond a path: the cache proxy URL is always "http://" + the configured SOCKS5 proxy host + "/"
// + path, the redirect URL always keeps the caller's scheme, host and port and changes only the
// path, and a path that could be read as anything else is refused (http/RedirectInfoAnswer.h).
#include <json/json.h>

#include <exception>
#include <string>
#include <utility>

#include "GlobalDomainConfig.h"
#include "common/NoThrow.h"
#include "http/DownloadCall.h"
#include "http/HttpUrl.h"
#include "http/HttpWork.h"
#include "http/RedirectInfoAnswer.h"
#include "nivex/DeploymentSettings.h"
#include "vek/LogMessage.h"
#include "vek/StringUtil.h"

namespace {

constexpr char kLogSource[] = "HttpWork";
const char kRedirectInfoPath[] = "/file_policy/file";
const unsigned int kRedirectInfoTimeoutMs = 10000;

// Logs how a route of the download ended, with the URL it went to (its success at level 4, its
// failure at level 3), and answers ok.
bool RouteEnded(bool ok, const char* success, const char* failure, const std::string& url) {
  if (ok) {
    VEK_LOG(vek::VEK_LOG_INFO, success, nivex::LoggedUrl(url).c_str());
  } else {
    VEK_LOG(vek::VEK_LOG_WARN, failure, nivex::LoggedUrl(url).c_str());
  }
  return ok;
}

}  // namespace

bool CHttpWork::HttpGetRequestWithoutCallback(HttpRequestInfo& request) {
  return NIVEX_NO_THROW(kFailed, "http get request", false, [&] {
    VEK_LOG(vek::VEK_LOG_INFO, "start do http get request for %s",
            nivex::ShownUrl(request.strUrl).c_str());
    request.strCallerUrl = request.strUrl;

    if (request.bUseCacheProxy && !CGlobalDomainConfig::GetInstance()->IsDisableRedirectRequest()) {
      SetHttpRequestStage(request, HTTP_REQUEST_STAGE_CACHE_PROXY);
      ProxyResponseInfo proxyInfo;
      if (RequestProxyUrlInfo(request, proxyInfo)) {
        if (!proxyInfo.strProxyUrl.empty()) {
          HttpRequestInfo proxyRequest = CreateRequestInfoForProxy(request, proxyInfo);
          proxyRequest.nRequestRoute = REQUEST_ROUTE_CACHE_PROXY;
          request.nRequestRoute = REQUEST_ROUTE_CACHE_PROXY;
          // The copy belongs to the caller's download call: it writes where the call stages,
          // and its content is digested when the route named an MD5.
          nivex::CDownloadCall* call = nivex::CDownloadCall::For(request);
          nivex::CDownloadCall::CAlias alias(call, proxyRequest);
          if (call != nullptr) call->SetDigestForProxy(!proxyInfo.strFileMd5.empty());
          const bool ok = HttpRequestForCacheProxy(proxyRequest, proxyInfo.strFileMd5);
          if (call != nullptr) call->SetDigestForProxy(false);
          if (RouteEnded(ok, "http download by cache proxy success for %s",
                         "http download by cache proxy fail for %s", proxyRequest.strUrl)) {
            // The caller sees the cache proxy's record: its URL, port, answer and MD5 result.
            // Moved, not copied: an answer through memory may be large.
            request = std::move(proxyRequest);
            return true;
          }
        }

        SetHttpRequestStage(request, HTTP_REQUEST_STAGE_REDIRECT);
        if (!proxyInfo.strRedirectUrl.empty()) {
          request.strUrl = proxyInfo.strRedirectUrl;
          request.nRequestRoute = REQUEST_ROUTE_REDIRECT;
          if (RouteEnded(HttpGetRequestWithCachedDomain(request),
                         "http download from redirect url success with %s",
                         "http download from redirect url fail with %s", request.strUrl)) {
            return true;
          }
        }
      }
    }

    SetHttpRequestStage(request, HTTP_REQUEST_STAGE_SRV_DOMAIN);
    request.nRequestRoute = REQUEST_ROUTE_SRV_DOMAIN;
    request.strUrl = request.strCallerUrl;
    return HttpGetRequestWithCachedDomain(request);
  });
}

bool CHttpWork::RequestProxyUrlInfo(const HttpRequestInfo& request, ProxyResponseInfo& proxyInfo) {
  return NIVEX_NO_THROW(kFailed, "redirect info query", false, [&] {
    const std::string url = request.strUrl;
    const std::string subPath = GetSubPathByUrl(url);
    if (subPath.empty()) {
      VEK_LOG(vek::VEK_LOG_WARN, "%s has no sub path", nivex::LoggedUrl(url).c_str());
      return false;
    }

    Json::Value body(Json::objectValue);
    body["filePath"] = subPath;
    body["uuid"] = GetUuid();

    HttpRequestInfo query = request;
    query.strUrl =
        std::string("http://") + nivex::deployment::kRedirectInfoHost + kRedirectInfoPath;
    query.strPostData = body.toStyledString();
    query.nTimeout = kRedirectInfoTimeoutMs;
    // Whatever the caller's record held from an earlier transfer is not this query's answer.
    query.strResponse.clear();
    if (!PostBufferBy(query, &CHttpWork::HttpRequestCallbackForRedirectInfo) ||
        query.strResponse.empty()) {
      return false;
    }

    return nivex::ReadRedirectInfoAnswer(query.strResponse, url, subPath,
                                         CGlobalDomainConfig::GetInstance()->GetSock5ProxyHost(),
                                         proxyInfo);
  });
}

HttpRequestInfo CHttpWork::CreateRequestInfoForProxy(const HttpRequestInfo& request,
                                                     ProxyResponseInfo proxyInfo) {
  // The cache proxy is reached directly, over plain HTTP, without a certificate.
  HttpRequestInfo proxyRequest = request;
  proxyRequest.strUrl = proxyInfo.strProxyUrl;
  proxyRequest.nPort = proxyInfo.nProxyPort;
  proxyRequest.bUseProxy = false;
  proxyRequest.strProxy.clear();
  proxyRequest.bUseCert = false;
  proxyRequest.strCertPath.clear();
  return proxyRequest;
}

bool CHttpWork::HttpRequestForCacheProxy(HttpRequestInfo& request, std::string fileMd5) {
  if (request.httpRequestCallback == nullptr) {
    VEK_LOG(vek::VEK_LOG_WARN, "cache proxy http request callback is null");
    return false;
  }
  // One transfer on the record as it stands: no preparation, no failover, no companion file.
  const std::string url = nivex::LoggedUrl(request.strUrl);
  if (!request.httpRequestCallback(request)) {
    VEK_LOG(vek::VEK_LOG_WARN,
            "cache proxy http request fail for %s, http code : %s, curl ret : %s", url.c_str(),
            vek::CStringUtil::IntToString(request.nHttpCode).c_str(),
            vek::CStringUtil::IntToString(request.nCurlCode).c_str());
    return false;
  }
  if (fileMd5.empty()) {
    VEK_LOG(vek::VEK_LOG_WARN,
            "cache proxy file md5 is empty, do not verify for it, cache proxy url is %s",
            url.c_str());
    return true;
  }
  // Checked whatever the record's bCheckMd5: the answer's digest is the only check this route
  // has. For a download into a file it is the digest of the file's staged content.
  nivex::CDownloadCall* call = nivex::CDownloadCall::For(request);
  const bool isFile = call != nullptr && call->WritesFile();
  if (CheckMd5(request, fileMd5, isFile)) return true;
  if (call != nullptr) call->Reject(true);
  return false;
}
