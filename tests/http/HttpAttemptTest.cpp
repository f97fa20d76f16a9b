// One attempt on one server, as it rewrites the caller's record: the identity header (once per
// record, bound to the host it was prepared for, across redirects), the SOCKS5 proxy of the
// domain configuration, the HTTPS upgrade with "nivex.crt", and the host replaced by the server's
// (only the host; a URL without one fails with its lines).
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "rig/SocksProxy.h"
#include "rig/TestPki.h"
#include "vek/FileUtil.h"
#include "vek/HttpUtil.h"

namespace nivextest {
namespace {

const char kUuid[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const char kUuidHeaderName[] = "x-nivex-uuid";

// The identity header goes into the record once, whatever the number of attempts; a host
// without identity sends none.
TEST_F(TransferFailoverTest, IdentityHeaderOncePerRecordAndNoneWithoutUuid) {
  const struct {
    const char* name;
    bool bUuid;
  } cases[] = {{"without uuid", false}, {"with uuid", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bUuid) WriteUuid(kUuid);
    CHttpTestServer failing, good;
    Behaviour fail500;
    fail500.nStatus = 500;
    failing.SetDefaultBehaviour(fail500);
    good.AddFile("/h", "ok");
    SetServers({Domain(failing), Domain(good)});
    m_pWork->CleanHttpCache();

    HttpRequestInfo request(CallerUrl("/h"), 5000, true, true, false, "");
    request.vecHeaders = {"X-Caller: one"};
    ASSERT_TRUE(m_pWork->DownLoadBuffer(request));
    EXPECT_TRUE(request.bUuidHeaderAdded);
    StringList expected{"X-Caller: one"};
    if (c.bUuid) expected.push_back(std::string("x-nivex-uuid: ") + kUuid);
    EXPECT_EQ(request.vecHeaders, expected);
    for (const CHttpTestServer* server : {&failing, &good}) {
      const std::vector<RecordedRequest> got = server->Requests();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Header("X-Caller"), "one");
      EXPECT_EQ(got[0].HeaderCount(kUuidHeaderName), c.bUuid ? 1u : 0u);
      EXPECT_EQ(got[0].Header(kUuidHeaderName), c.bUuid ? kUuid : "");
    }

    // The same record used again does not add the header a second time.
    ASSERT_TRUE(m_pWork->DownLoadBuffer(request));
    EXPECT_EQ(request.vecHeaders, expected);
  }
}

// The SOCKS5 proxy of the domain configuration carries the transfer when host and port are set
// and the record allows it; otherwise the record's own proxy field stays as the caller set it.
TEST_F(TransferFailoverTest, Socks5ProxyFromConfiguration) {
  CSocksProxy proxy;
  ASSERT_TRUE(proxy.IsRunning()) << proxy.Log();
  CHttpTestServer server;
  server.AddFile("/p", "through");
  SetServers({Domain(server)});
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();

  const struct {
    const char* name;
    std::string host;
    int port;
    bool bUseProxy;
    bool bThroughProxy;
  } cases[] = {
      {"configured", "127.0.0.1", proxy.Port(), true, true},
      {"port zero", "127.0.0.1", 0, true, false},
      {"host empty", "", proxy.Port(), true, false},
      {"record refuses the proxy", "127.0.0.1", proxy.Port(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config->SetSock5ProxyHost(c.host);
    config->SetSock5ProxyPort(c.port);
    const size_t before = proxy.ConnectCount();
    HttpRequestInfo request(CallerUrl("/p"), 5000, true, true, false, "");
    request.bUseProxy = c.bUseProxy;
    ASSERT_TRUE(m_pWork->DownLoadBuffer(request));
    EXPECT_EQ(request.strResponse, "through");
    if (c.bThroughProxy) {
      EXPECT_EQ(request.strProxy, "socks5h://127.0.0.1:" + std::to_string(proxy.Port()));
      EXPECT_EQ(proxy.ConnectCount(), before + 1);
      EXPECT_TRUE(proxy.SawConnectTo(Domain(server)));
    } else {
      EXPECT_EQ(request.strProxy, "");
      EXPECT_EQ(proxy.ConnectCount(), before);
    }
  }
}

// With the HTTPS switch on, each attempt is upgraded and verified against "nivex.crt" of the
// global configuration directory.
TEST_F(TransferFailoverTest, HttpsUpgradeWithCertificateOfGlobalConfiguration) {
  const CTestPki& pki = CTestPki::Shared();
  ASSERT_TRUE(pki.Ok());
  ServerOptions tls;
  tls.bTls = true;
  CHttpTestServer server(tls);
  ASSERT_TRUE(server.IsRunning());
  server.AddFileWithMd5("/s.bin", "secret content");
  CGlobalDomainConfigTestPeer::Reset({Domain(server)}, true);
  const std::string certPath = CfgDir() + "/nivex.crt";
  ASSERT_TRUE(vek::CDirUtil::MakeDirPath(CfgDir()));
  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(certPath, TempDir::Read(pki.CaFile()), false));

  const struct {
    const char* name;
    bool bUseCert;
    bool bOk;
    std::string certPath;
  } cases[] = {
      {"with the certificate", true, true, certPath},
      // The system store does not know the test CA.
      {"without the certificate", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequestInfo request(CallerUrl("/s.bin"), 5000, true, c.bUseCert, true, "");
    EXPECT_EQ(m_pWork->DownLoadBuffer(request), c.bOk);
    EXPECT_EQ(request.strUrl, server.Url("/s.bin"));
    EXPECT_EQ(request.strUrl.compare(0, 8, "https://"), 0);
    EXPECT_EQ(request.strCertPath, c.certPath);
    EXPECT_EQ(request.bMd5Verified, c.bOk);
  }
  // The companion went over HTTPS to the same server.
  EXPECT_EQ(Received(server), (StringList{"GET /s.bin", "GET /s.bin.md5"}));
}

// A URL without a host: its attempts go on without one, with the two lines that say so, and
// fail.
TEST_F(TransferFailoverTest, UrlWithoutHostIsLoggedAndFails) {
  CHttpTestServer server;
  server.AddFile("/x", "x");
  SetServers({Domain(server)});
  std::string out = "unchanged";
  EXPECT_FALSE(m_pWork->DownLoadBuffer("http:///x", out, 5000, false, true, true));
  EXPECT_EQ(out, "unchanged");
  EXPECT_TRUE(m_log.Has(2, "GetHostNameByUrl Fail : /x"));
  EXPECT_TRUE(m_log.Has(3, "stringReplace Fail : http:///x"));
  EXPECT_EQ(server.RequestCount(), 0u);
}

// Only the host is replaced: the same text in the path or the query names the resource and
// survives every attempt; a URL whose host already is the domain is sent as it is.
TEST_F(TransferFailoverTest, HostReplacementLeavesPathAndQueryAlone) {
  CHttpTestServer first, second;
  Behaviour fail500;
  fail500.nStatus = 500;
  first.SetDefaultBehaviour(fail500);
  second.AddFile("/caller.invalid/f", "named after the host");
  SetServers({Domain(first), Domain(second)});

  HttpRequestInfo request("http://caller.invalid/caller.invalid/f?from=caller.invalid", 5000, true,
                          true, false, "");
  ASSERT_TRUE(m_pWork->DownLoadBuffer(request));
  EXPECT_EQ(request.strResponse, "named after the host");
  EXPECT_EQ(request.strUrl, second.Url("/caller.invalid/f?from=caller.invalid"));
  for (const CHttpTestServer* server : {&first, &second}) {
    const std::vector<RecordedRequest> got = server->Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].strPath, "/caller.invalid/f");
    EXPECT_EQ(got[0].strQuery, "from=caller.invalid");
  }

  m_log.Clear();
  HttpRequestInfo own(second.Url("/caller.invalid/f"), 5000, true, true, false, "");
  ASSERT_TRUE(m_pWork->DownLoadBuffer(own));
  EXPECT_EQ(own.strUrl, second.Url("/caller.invalid/f"));
  EXPECT_FALSE(m_log.Contains("stringReplace Fail"));
}

// Redirects: the identity header stays with the host the request was prepared for (the caller's
// own header lines follow as before), and a redirect from https to plain http is refused.
TEST_F(PipelineTest, RedirectsKeepTheIdentityAndTheirTls) {
  WriteUuid("0E1F2A3B-0A1B-2C3D-4E5F-6A7B8C9D0E1F");
  CHttpTestServer origin, elsewhere;
  elsewhere.AddFile("/f", "moved content");
  // "localhost" is another host name than the origin's 127.0.0.1 (both are this machine).
  origin.AddRedirect("/f", "http://localhost:" + std::to_string(elsewhere.Port()) + "/f");
  origin.AddRedirect("/same", origin.Url("/f2"));
  origin.AddFile("/f2", "same host");

  HttpRequestInfo moved(origin.Url("/f"), 5000, false, false, false, "");
  moved.vecHeaders.push_back("X-Caller: kept");
  ASSERT_TRUE(m_pWork->DownLoadBuffer(moved));
  EXPECT_EQ(moved.strResponse, "moved content");
  ASSERT_EQ(origin.RequestsTo("/f").size(), 1u);
  EXPECT_TRUE(origin.RequestsTo("/f")[0].HasHeader("x-nivex-uuid"));
  ASSERT_EQ(elsewhere.RequestsTo("/f").size(), 1u);
  EXPECT_FALSE(elsewhere.RequestsTo("/f")[0].HasHeader("x-nivex-uuid"));
  EXPECT_EQ(elsewhere.RequestsTo("/f")[0].Header("X-Caller"), "kept");

  HttpRequestInfo same(origin.Url("/same"), 5000, false, false, false, "");
  ASSERT_TRUE(m_pWork->DownLoadBuffer(same));
  ASSERT_EQ(origin.RequestsTo("/f2").size(), 1u);
  EXPECT_TRUE(origin.RequestsTo("/f2")[0].HasHeader("x-nivex-uuid"));

  ASSERT_TRUE(CTestPki::Shared().Ok());
  ServerOptions tls;
  tls.bTls = true;
  CHttpTestServer secure(tls);
  CHttpTestServer plain;
  plain.AddFile("/f", "in clear text");
  secure.AddRedirect("/f", plain.Url("/f"));
  CGlobalDomainConfig::GetInstance()->SetEnableHttps(true);
  ASSERT_TRUE(m_pWork->SetCertPath(CTestPki::Shared().CaFile()));
  HttpRequestInfo downgraded(secure.Url("/f"), 5000, false, true, false, "");
  EXPECT_FALSE(m_pWork->DownLoadBuffer(downgraded));
  CGlobalDomainConfig::GetInstance()->SetEnableHttps(false);
  EXPECT_EQ(secure.RequestCount("/f"), 1u);
  EXPECT_EQ(plain.RequestCount(), 0u);
  EXPECT_TRUE(m_log.Contains("redirect from https to http refused"));
}

// Host-bound means scheme, host and port: the identity header does not follow a redirect to
// another port of the same host. The list is the process's: a header that another component
// bound before the library started stays bound beside the library's own.
TEST_F(PipelineTest, HostBoundHeadersStayWithTheOriginBesideOthersOfTheProcess) {
  vek::UninitNivexCommon();
  vek::CHttpUtil::SetHostBoundHeaders({"Authorization"});
  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  m_pWork = static_cast<CHttpWork*>(GetHttpInstance());
  WriteUuid("0E1F2A3B-0A1B-2C3D-4E5F-6A7B8C9D0E1F");
  CHttpTestServer origin, otherPort;
  otherPort.AddFile("/f", "moved content");
  origin.AddRedirect("/f", otherPort.Url("/f"));
  origin.AddRedirect("/other-host", otherPort.UrlWithHost("localhost", "/f"));
  origin.AddRedirect("/same", "/f2");
  origin.AddFile("/f2", "same origin");
  struct Row {
    const char* path;
    const CHttpTestServer& server;  // where the redirect leads
    const char* to;
    bool bBound;  // the bound lines arrive there
  } rows[] = {
      {"/f", otherPort, "/f", false},
      {"/other-host", otherPort, "/f", false},
      {"/same", origin, "/f2", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    otherPort.ClearRequests();
    origin.ClearRequests();
    HttpRequestInfo request(origin.Url(row.path), 5000, false, false, false, "");
    request.vecHeaders = {"Authorization: Bearer secret-token", "X-Caller: kept"};
    ASSERT_TRUE(m_pWork->DownLoadBuffer(request));
    ASSERT_EQ(origin.RequestsTo(row.path).size(), 1u);
    EXPECT_TRUE(origin.RequestsTo(row.path)[0].HasHeader("x-nivex-uuid"));
    EXPECT_TRUE(origin.RequestsTo(row.path)[0].HasHeader("Authorization"));
    const std::vector<RecordedRequest> got = row.server.RequestsTo(row.to);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].HasHeader("x-nivex-uuid"), row.bBound);
    EXPECT_EQ(got[0].HasHeader("Authorization"), row.bBound);
    EXPECT_EQ(got[0].Header("X-Caller"), "kept");
  }
  // The process's list back as the library alone makes it (a fresh start adds its header).
  vek::UninitNivexCommon();
  vek::CHttpUtil::SetHostBoundHeaders({});
  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
}

}  // namespace
}  // namespace nivextest
