// Shared fixture of the route and naked transfer tests: a started library in a temporary root,
// a rig server as the one server domain, the HTTPS switch off, the SOCKS5 proxy host 127.0.0.1
// without a port (so the request path goes direct while the cache proxy has a host), and a
// stage record that remembers the stage of every stage callback; on top of it, the fixture of
// the tests whose servers answer in a transfer coding nobody asked for, with their raw answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "GlobalDomainConfig.h"
#include "NivexInit.h"
#include "Singleton.h"
#include "http/HttpWork.h"
#include "rig/HttpTestServer.h"
#include "rig/RawHttpServer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace nivextest {

inline std::string HostOf(int port) { return "127.0.0.1:" + std::to_string(port); }

// The caller's stage record, with the stage seen by every stage callback (the stage of each
// failed attempt on a server domain) and the domain it was called with.
class StageLog {
 public:
  StageLog() {
    // Not a value the library writes, so the final value proves a write.
    m_info.eStage = static_cast<EHttpRequestStage>(0);
    m_info.pContext = reinterpret_cast<uintptr_t>(this);
    m_info.pfnStageCallback = &StageLog::Callback;
  }
  HttpRequestStageInfo* Info() { return &m_info; }

  // The stages seen by the callbacks, then the final one, with repeats in a row merged.
  std::vector<int> Observed() const {
    std::vector<int> out;
    std::vector<int> all = m_vecStages;
    all.push_back(m_info.eStage);
    for (int s : all) {
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  size_t CallbackCount() const { return m_vecStages.size(); }
  const std::vector<std::string>& Domains() const { return m_vecDomains; }

 private:
  static void Callback(uintptr_t context, std::string& domain, HttpRequestInfo& request) {
    StageLog* self = reinterpret_cast<StageLog*>(context);
    self->m_vecStages.push_back(request.pStageInfo ? request.pStageInfo->eStage : -1);
    self->m_vecDomains.push_back(domain);
  }

  HttpRequestStageInfo m_info;
  std::vector<int> m_vecStages;
  std::vector<std::string> m_vecDomains;
};

class RoutesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_rig.IsRunning());
    vek::UninitNivexCommon();
    WriteDomaincfg(false);
    ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
    m_pWork = CSingleton<CHttpWork>::m_pInstance;
    ASSERT_NE(m_pWork, nullptr);
    // The file is only changed by the tests that ask for it, and parsed by them directly.
    m_pWork->DisableCheckDomaincfg();
    CGlobalDomainConfig* cfg = CGlobalDomainConfig::GetInstance();
    cfg->DisableDefaultDomain();
    cfg->SetEnableHttps(false);
    cfg->SetDisableCert(false);
    cfg->SetSock5ProxyHost("127.0.0.1");
    cfg->SetSock5ProxyPort(-1);
    UseServerDomains({HostOf(m_rig.Port())});
  }
  void TearDown() override {
    CGlobalDomainConfig::GetInstance()->SetEnableHttps(false);
    CGlobalDomainConfig::GetInstance()->SetSock5ProxyPort(-1);
    vek::UninitNivexCommon();
  }

  // domaincfg.ini with the switches these tests rely on; parsed by InitNivexCommon, or at once
  // when the library runs.
  void WriteDomaincfg(bool disableRedirect) {
    m_root.Write("globalcfg/domaincfg.ini",
                 std::string("https_enable=false\ndisable_default_domain=true\n") +
                     "disable_redirect=" + (disableRedirect ? "true" : "false") + "\n");
    if (m_pWork != nullptr) {
      ASSERT_TRUE(
          CGlobalDomainConfig::GetInstance()->ParseConfig(m_root.File("globalcfg/domaincfg.ini")));
    }
  }

  static void UseServerDomains(const std::vector<std::string>& domains) {
    ASSERT_TRUE(CGlobalDomainConfig::GetInstance()->SetHttpSrvDomain(domains, SET_DOMAIN_REPLACE));
  }

  // The redirect-info query answers text on the rig, and remembers the bodies it received.
  void AnswerQuery(const std::string& text, int status = 200) {
    m_rig.OnPost("/file_policy/file", [text, status](const RecordedRequest&) {
      RigResponse response;
      response.nStatus = status;
      response.strBody = text;
      return response;
    });
  }

  // A GET record as DownLoadBuffer's argument form would build it, asking for the routes.
  static HttpRequestInfo Record(const std::string& url, bool checkMd5 = false) {
    HttpRequestInfo request(url, 5000, true, false, checkMd5, std::string());
    request.bUseCacheProxy = true;
    return request;
  }

  // True when some record at this level from the HTTP work starts with prefix.
  bool Logged(int level, const std::string& prefix) const {
    for (const auto& r : m_log.Records()) {
      if (r.eLevel == level && r.strSource == "HttpWork" && r.strText.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  TempDir m_root;
  CHttpTestServer m_rig;
  LogCapture m_log;
  CHttpWork* m_pWork = nullptr;
};

// Raw answers of the rig's raw server: the content gzipped as a transfer coding, a plain answer
// of body, an empty 404.
inline std::string Gzipped(const std::string& content) {
  return CRawHttpServer::Answer("200 OK", {"Transfer-Encoding: gzip, chunked"},
                                CRawHttpServer::Chunked(CRawHttpServer::Gzip(content)));
}

inline std::string Plain(const std::string& body) {
  return CRawHttpServer::Answer("200 OK", {"Content-Length: " + std::to_string(body.size())}, body);
}

inline std::string Plain404() {
  return CRawHttpServer::Answer("404 Not Found", {"Content-Length: 0"}, "");
}

class TransferCodingTest : public RoutesFixture {
 protected:
  // Level-3 records of the engine that name the refused coding.
  size_t Refusals() const {
    size_t n = 0;
    for (const auto& r : m_log.Records()) {
      n += r.eLevel == vek::VEK_LOG_WARN && r.strSource == "HttpUtil" &&
           r.strText.find("transfer coding gzip was not asked for") != std::string::npos;
    }
    return n;
  }
};

}  // namespace nivextest
