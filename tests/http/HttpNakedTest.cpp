// Naked transfers: one engine call to the URL as given (or upgraded to HTTPS), with none of the
// request path around it.
#include <string>
#include <vector>

#include "NivexInfo.h"
#include "RoutesFixture.h"
#include "rig/SocksProxy.h"
#include "rig/TestPki.h"

namespace nivextest {
namespace {

const char kBody[] = "naked body";
const char kUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class NakedTest : public RoutesFixture {
 protected:
  void SetUp() override {
    RoutesFixture::SetUp();
    ASSERT_TRUE(m_socks.IsRunning());
    ASSERT_TRUE(m_secure.IsRunning());
    ASSERT_TRUE(CTestPki::Shared().Ok());
    // Everything the request path would use is in place: an identity, a SOCKS5 proxy, a
    // certificate and a server domain that serves the same file.
    ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(kUuid));
    CGlobalDomainConfig::GetInstance()->SetSock5ProxyPort(m_socks.Port());
    ASSERT_TRUE(m_pWork->SetCertPath(CTestPki::Shared().CaFile()));
    UseServerDomains({HostOf(m_domain.Port())});
    m_domain.AddFileWithMd5("/n.bin", kBody);
    m_rig.AddFile("/n.bin", kBody);
    m_secure.AddFile("/n.bin", kBody);
  }

  // Nothing of the request path ran: no other server, no proxy, no counter, no remembered server.
  void ExpectRequestPathUntouched() {
    EXPECT_EQ(m_domain.RequestCount(), 0u);
    EXPECT_EQ(m_socks.ConnectCount(), 0u);
    EXPECT_EQ(m_pWork->GetFailCount(), 0u);
    EXPECT_EQ(m_pWork->GetCachedGetDomain(), "");
    for (const auto& r : m_rig.Requests()) EXPECT_FALSE(r.HasHeader("x-nivex-uuid"));
    for (const auto& r : m_secure.Requests()) EXPECT_FALSE(r.HasHeader("x-nivex-uuid"));
  }

  CHttpTestServer m_domain;  // the server domain the request path would go to
  CHttpTestServer m_secure{TlsOptions()};
  CSocksProxy m_socks;

 private:
  static ServerOptions TlsOptions() {
    ServerOptions options;
    options.bTls = true;
    return options;
  }
};

TEST_F(NakedTest, DownLoadNakedBuffer) {
  struct Row {
    const char* name;
    bool bHttps;  // the HTTPS switch
    bool bDisableCert;
    bool bKeepProtocol;
    bool bSecure;  // the URL names the HTTPS server (always written as http://)
    const char* path;
    bool ok;
    const char* line;  // the last line: "OK" for the success line, else a level 3 prefix
  };
  const std::vector<Row> rows = {
      {"keepProtocol sends http as given", true, false, true, false, "/n.bin", true, "OK"},
      {"keepProtocol to an https server fails", true, false, true, true, "/n.bin", false,
       "HttpGetToBuffer fail, http code:0, curl ret:"},
      {"upgrade with the certificate", true, false, false, true, "/n.bin", true, "OK"},
      {"upgrade without certificate fails verification", true, true, false, true, "/n.bin", false,
       "HttpGetToBuffer fail, http code:0, curl ret:"},
      {"no upgrade with the switch off", false, false, false, false, "/n.bin", true, "OK"},
      {"missing file", false, false, true, false, "/none.bin", false,
       "HttpGetToBuffer fail, http code:404, curl ret:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CGlobalDomainConfig::GetInstance()->SetEnableHttps(row.bHttps);
    CGlobalDomainConfig::GetInstance()->SetDisableCert(row.bDisableCert);
    m_log.Clear();
    m_rig.ClearRequests();
    m_secure.ClearRequests();
    const int port = row.bSecure ? m_secure.Port() : m_rig.Port();
    const std::string url = "http://" + HostOf(port) + row.path;
    std::string out = "untouched";
    EXPECT_EQ(GetHttpInstance()->DownLoadNakedBuffer(url, out, 5000, row.bKeepProtocol), row.ok);
    EXPECT_EQ(out, row.ok ? kBody : "untouched");
    EXPECT_TRUE(m_log.Has(4, "start DownLoadNakedBuffer " + HostOf(port) + row.path));
    if (row.ok) {
      EXPECT_TRUE(m_log.Has(4, "DownLoadNakedBuffer ok " + HostOf(port) + row.path));
    } else {
      EXPECT_TRUE(Logged(3, row.line));
    }
    // One request at most, to the URL's own server only.
    CHttpTestServer& target = row.bSecure ? m_secure : m_rig;
    EXPECT_LE(target.RequestCount(), 1u);
    EXPECT_EQ(target.RequestCount(row.path), row.ok || !row.bSecure ? 1u : 0u);
    EXPECT_EQ(target.RequestCount(std::string(row.path) + ".md5"), 0u);
    ExpectRequestPathUntouched();
  }
}

TEST_F(NakedTest, DownLoadNakedBufferRefusesAnEmptyUrl) {
  std::string out = "untouched";
  EXPECT_FALSE(GetHttpInstance()->DownLoadNakedBuffer("", out, 5000, true));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(m_log.Has(2, "DownLoadNakedBuffer Args Empty"));
  EXPECT_FALSE(Logged(4, "start DownLoadNakedBuffer"));
  ExpectRequestPathUntouched();
}

TEST_F(NakedTest, DownLoadNakedBufferDoesNotFailOver) {
  CRefusedPort refused;
  std::string out = "untouched";
  EXPECT_FALSE(GetHttpInstance()->DownLoadNakedBuffer(refused.Url("/n.bin"), out, 5000, false));
  EXPECT_EQ(out, "untouched");
  ExpectRequestPathUntouched();
}

TEST_F(NakedTest, DownLoadNakedFileUsesTheRecordAsGiven) {
  struct Row {
    const char* name;
    const char* path;
    bool ok;
  };
  const std::vector<Row> rows = {{"served", "/n.bin", true}, {"missing", "/none.bin", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    m_rig.ClearRequests();
    StageLog stages;
    // In an existing directory: the operation creates none.
    const std::string target = m_root.File(std::string("naked-") + (row.ok ? "ok" : "fail"));
    // Flags that the request path would act on: all of them are left alone.
    HttpRequestInfo request(m_rig.Url(row.path), 5000, true, true, true, target);
    request.bUseCacheProxy = true;
    request.pStageInfo = stages.Info();
    request.vecHeaders = {"X-Caller: yes"};
    EXPECT_EQ(GetHttpInstance()->DownLoadNakedFile(request), row.ok);
    EXPECT_EQ(TempDir::Read(target), row.ok ? kBody : "");
    EXPECT_EQ(m_rig.RequestCount(), 1u);
    ASSERT_EQ(m_rig.RequestCount(row.path), 1u);
    EXPECT_EQ(m_rig.RequestsTo(row.path)[0].Header("X-Caller"), "yes");
    EXPECT_EQ(request.strUrl, m_rig.Url(row.path));
    EXPECT_EQ(request.vecHeaders, std::vector<std::string>{"X-Caller: yes"});
    EXPECT_TRUE(request.strProxy.empty());
    EXPECT_TRUE(request.strCertPath.empty());
    EXPECT_FALSE(request.bUuidHeaderAdded);
    EXPECT_FALSE(request.bMd5Verified);
    EXPECT_EQ(request.nHttpCode, row.ok ? 200 : 404);
    EXPECT_EQ(stages.Info()->eStage, static_cast<EHttpRequestStage>(0));
    EXPECT_EQ(stages.CallbackCount(), 0u);
    // The operation itself logs nothing.
    for (const auto& r : m_log.Records()) EXPECT_NE(r.strSource, "HttpWork") << r.strText;
    ExpectRequestPathUntouched();
  }
}

}  // namespace
}  // namespace nivextest
