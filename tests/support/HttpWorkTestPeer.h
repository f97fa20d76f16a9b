// Test access to CHttpWork's private steps: the class befriends CHttpWorkTestPeer, which only
// the test suite defines. Tests of the steps' own rules (URL functions, identity cache, stage
// helpers, the domaincfg.ini check) use it; behaviour a caller meets is tested through
// IHttpInterface instead.
#pragma once

#include <cstdint>
#include <string>

#include "http/HttpWork.h"

class CHttpWorkTestPeer {
 public:
  explicit CHttpWorkTestPeer(CHttpWork* work) : m_pWork(work) {}

  std::string GetHostNameByUrl(const std::string& url) { return m_pWork->GetHostNameByUrl(url); }
  std::string GetSubPathByUrl(const std::string& url) { return m_pWork->GetSubPathByUrl(url); }
  std::string HttpToHttps(const std::string& url, std::string& certPath, bool useCert) {
    return m_pWork->HttpToHttps(url, certPath, useCert);
  }
  std::string GetUuid() { return m_pWork->GetUuid(); }
  void SetCachedGetDomain(const std::string& domain) { m_pWork->SetCachedGetDomain(domain); }
  void SetCachedPostDomain(const std::string& domain) { m_pWork->SetCachedPostDomain(domain); }
  void SetHttpRequestStage(HttpRequestInfo& request, EHttpRequestStage stage) {
    m_pWork->SetHttpRequestStage(request, stage);
  }
  void HttpRequestStageCallback(HttpRequestInfo& request, std::string& domain) {
    m_pWork->HttpRequestStageCallback(request, domain);
  }
  void CheckAndUpdateDomaincfg() { m_pWork->CheckAndUpdateDomaincfg(); }
  // The failover's built-in limits (FailoverPolicy.h), shortened so that a test runs quickly.
  void SetFailoverLimits(uint32_t failedServerMemoryMs, uint32_t shortConnectLimitMs) {
    vek::CWriteLockUtil guard(m_pWork->m_rwLock);
    m_pWork->m_failoverLimits.nFailedServerMemoryMs = failedServerMemoryMs;
    m_pWork->m_failoverLimits.nShortConnectLimitMs = shortConnectLimitMs;
  }
  bool RequestProxyUrlInfo(const HttpRequestInfo& request,
                           CHttpWork::ProxyResponseInfo& proxyInfo) {
    return m_pWork->RequestProxyUrlInfo(request, proxyInfo);
  }
  bool DoHttpRequest(const std::string& domain, HttpRequestInfo& request) {
    return m_pWork->DoHttpRequest(domain, request);
  }
  bool CheckMd5(HttpRequestInfo& request, const std::string& expectMd5, bool isFile) {
    return m_pWork->CheckMd5(request, expectMd5, isFile);
  }
  bool HttpRequestForCacheProxy(HttpRequestInfo& request, const std::string& fileMd5) {
    return m_pWork->HttpRequestForCacheProxy(request, fileMd5);
  }

 private:
  CHttpWork* m_pWork;
};
