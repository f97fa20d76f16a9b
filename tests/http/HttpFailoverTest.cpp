// Requests with server failover, end to end against the rig's loopback servers: which servers
// are tried in which order, what each one received, the remembered servers, the failure
// counter, the stage callback, the request preparation (identity header, SOCKS5 proxy, HTTPS
// upgrade) and the reload of a changed domaincfg.ini.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "nivex/DeploymentSettings.h"
#include "rig/SocksProxy.h"
#include "rig/TestPki.h"
#include "support/HttpWorkTestPeer.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

const char kUuid[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const char kUuidHeaderName[] = "x-nivex-uuid";

class TransferFailoverTest : public TransferTest {};

std::string FailLine(const std::string& url, int httpCode, int curlCode) {
  return "http request fail : " + url + " , http code : " + std::to_string(httpCode) +
         ", curl ret : " + std::to_string(curlCode);
}
std::string SuccessLine(const std::string& url, int httpCode, int curlCode) {
  return "http request success : " + url + ", http code : " + std::to_string(httpCode) +
         ", curl ret : " + std::to_string(curlCode);
}

// The typical download: the remembered server first, then the list; the first server whose
// content matches its companion is remembered; later requests make one attempt. Each server's
// content is checked against that server's own companion, in one request of its own.
TEST_F(TransferFailoverTest, TypicalDownloadTriesListAndRemembersFirstMatchingServer) {
  WriteUuid(kUuid);
  CHttpTestServer broken, liar, good;
  const std::string content(4096, 'c');
  const std::string md5 = CHttpTestServer::Md5Hex(content);
  Behaviour fail500;
  fail500.nStatus = 500;
  broken.SetDefaultBehaviour(fail500);
  Behaviour lie;
  lie.bWrongBody = true;
  liar.AddFileWithMd5("/pkg/f.bin", content);
  liar.SetBehaviour("/pkg/f.bin", lie);
  good.AddFileWithMd5("/pkg/f.bin", content);
  SetServers({Domain(broken), Domain(liar), Domain(good)});

  StageRecorder stages;
  const std::string target = m_files.File("out/f.bin");
  HttpRequestInfo request(CallerUrl("/pkg/f.bin"), 5000, true, true, true, target);
  request.pStageInfo = &stages.info;
  ASSERT_TRUE(m_pWork->DownLoadFileWithErrCode(request));

  EXPECT_EQ(TempDir::Read(target), content);
  // broken: the content fails, no companion is asked for.
  EXPECT_EQ(Received(broken), (StringList{"GET /pkg/f.bin"}));
  // liar: its wrong content is refuted by its own (right) companion.
  EXPECT_EQ(Received(liar), (StringList{"GET /pkg/f.bin", "GET /pkg/f.bin.md5"}));
  EXPECT_EQ(Received(good), (StringList{"GET /pkg/f.bin", "GET /pkg/f.bin.md5"}));
  EXPECT_EQ(stages.domains, (StringList{Domain(broken), Domain(liar)}));
  EXPECT_EQ(stages.info.eStage, HTTP_REQUEST_STAGE_SRV_DOMAIN);
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(good));
  EXPECT_EQ(m_pWork->GetCachedPostDomain(), "");
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);

  // The record after the request: the last attempt's URL and codes, the verification result.
  EXPECT_EQ(request.strUrl, good.Url("/pkg/f.bin"));
  EXPECT_EQ(request.strCallerUrl, CallerUrl("/pkg/f.bin"));
  EXPECT_EQ(request.nHttpCode, 200);
  EXPECT_EQ(request.nCurlCode, 0);
  EXPECT_TRUE(request.bMd5Verified);
  EXPECT_EQ(request.strMd5, md5);
  EXPECT_TRUE(request.bCheckMd5);
  EXPECT_EQ(request.nFileErrorCode, -1);
  EXPECT_EQ(request.vecHeaders, (StringList{std::string("x-nivex-uuid: ") + kUuid}));

  EXPECT_TRUE(m_log.Has(4, "start DownLoadBuffer caller.invalid/pkg/f.bin"));
  EXPECT_TRUE(m_log.Has(3, FailLine(broken.Url("/pkg/f.bin"), 500, 0)));
  EXPECT_TRUE(
      m_log.Contains("verify md5 fail, expect md5 is " + md5 + ", response buffer md5 is "));
  EXPECT_TRUE(m_log.Has(3, FailLine(liar.Url("/pkg/f.bin"), 200, 0)));
  EXPECT_TRUE(m_log.Has(4, SuccessLine(good.Url("/pkg/f.bin"), 200, 0)));
  EXPECT_FALSE(m_log.Contains("download md5 file fail"));
  EXPECT_TRUE(m_log.Has(4, "DownLoadFile ok " + target));

  // The next request goes to the remembered server alone and leaves everything as it was.
  broken.ClearRequests();
  liar.ClearRequests();
  good.ClearRequests();
  stages.domains.clear();
  HttpRequestInfo again(CallerUrl("/pkg/f.bin"), 5000, true, true, true, target);
  again.pStageInfo = &stages.info;
  ASSERT_TRUE(m_pWork->DownLoadFileWithErrCode(again));
  EXPECT_EQ(Received(broken), StringList{});
  EXPECT_EQ(Received(liar), StringList{});
  EXPECT_EQ(Received(good), (StringList{"GET /pkg/f.bin", "GET /pkg/f.bin.md5"}));
  EXPECT_EQ(stages.domains, StringList{});
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(good));
}

TEST_F(TransferFailoverTest, EveryServerFailingCountsOnceAndWritesNoFile) {
  CHttpTestServer missing, erroring;
  CRefusedPort refused;
  Behaviour fail500;
  fail500.nStatus = 500;
  erroring.AddFileWithMd5("/f.bin", "data");
  erroring.SetBehaviour("/f.bin", fail500);
  SetServers({Domain(refused), Domain(missing), Domain(erroring)});

  StageRecorder stages;
  const std::string target = m_files.File("f.bin");
  HttpRequestInfo request(CallerUrl("/f.bin"), 5000, true, true, true, target);
  request.pStageInfo = &stages.info;
  EXPECT_FALSE(m_pWork->DownLoadFileWithErrCode(request));

  EXPECT_FALSE(vek::CFileUtil::IsFile(target));
  EXPECT_EQ(Received(missing), (StringList{"GET /f.bin"}));
  EXPECT_EQ(Received(erroring), (StringList{"GET /f.bin"}));
  EXPECT_EQ(stages.domains, (StringList{Domain(refused), Domain(missing), Domain(erroring)}));
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), "");
  EXPECT_TRUE(m_log.Has(3, FailLine("http://" + Domain(refused) + "/f.bin", 0, 7)));
  EXPECT_TRUE(m_log.Has(3, FailLine(missing.Url("/f.bin"), 404, 0)));
  EXPECT_TRUE(m_log.Has(2, "downLoad file fail"));
  EXPECT_EQ(m_pWork->GetFailCount(), 1u);
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
}

// A remembered server that fails and is also in the list gets a second attempt in its place.
TEST_F(TransferFailoverTest, FailingRememberedServerInListIsTriedTwice) {
  CHttpTestServer first, remembered;
  Behaviour fail500;
  fail500.nStatus = 500;
  first.SetDefaultBehaviour(fail500);
  remembered.SetDefaultBehaviour(fail500);
  SetServers({Domain(first), Domain(remembered)});
  CHttpWorkTestPeer(m_pWork).SetCachedGetDomain(Domain(remembered));

  StageRecorder stages;
  HttpRequestInfo request(CallerUrl("/x"), 5000, true, true, false, "");
  request.pStageInfo = &stages.info;
  EXPECT_FALSE(m_pWork->DownLoadBuffer(request));
  EXPECT_EQ(Received(remembered), (StringList{"GET /x", "GET /x"}));
  EXPECT_EQ(Received(first), (StringList{"GET /x"}));
  EXPECT_EQ(stages.domains, (StringList{Domain(remembered), Domain(first), Domain(remembered)}));
  // A failure does not make the library forget the remembered server.
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(remembered));
  EXPECT_EQ(m_pWork->GetFailCount(), 1u);

  // Once another server succeeds it takes the remembered one's place.
  first.ClearBehaviours();
  first.AddFile("/x", "answer");
  std::string out = "unchanged";
  EXPECT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/x"), out, 5000, false, true, true));
  EXPECT_EQ(out, "answer");
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(first));
}

TEST_F(TransferFailoverTest, EmptyListAndEmptyCacheMakeNoAttempt) {
  StageRecorder stages;
  HttpRequestInfo request(CallerUrl("/x"), 5000, true, true, false, "");
  request.pStageInfo = &stages.info;
  EXPECT_FALSE(m_pWork->DownLoadBuffer(request));
  EXPECT_FALSE(m_log.Contains("http request"));
  EXPECT_EQ(stages.domains, StringList{});
  EXPECT_EQ(request.strUrl, CallerUrl("/x"));
  EXPECT_EQ(m_pWork->GetFailCount(), 1u);
}

// Without server domains the URL's own host gets one attempt; nothing of the failover's state
// is looked at or changed.
TEST_F(TransferFailoverTest, WithoutServerDomainsTheUrlsHostGetsOneAttempt) {
  CHttpTestServer own, listed;
  own.AddFile("/x", "own");
  listed.AddFile("/x", "listed");
  SetServers({Domain(listed)});
  // A changed domaincfg.ini would be reloaded by a request with failover.
  std::ofstream(CfgDir() + "/domaincfg.ini") << "update_srv_domain=127.0.0.1:1\n";

  const struct {
    const char* name;
    bool bOk;
  } cases[] = {{"answering", true}, {"failing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bOk) {
      Behaviour fail404;
      fail404.nStatus = 404;
      own.SetDefaultBehaviour(fail404);
    }
    StageRecorder stages;
    HttpRequestInfo request(own.Url("/x"), 5000, false, true, false, "");
    request.pStageInfo = &stages.info;
    EXPECT_EQ(m_pWork->DownLoadBuffer(request), c.bOk);
    EXPECT_EQ(request.strUrl, own.Url("/x"));
    EXPECT_EQ(stages.domains, StringList{});
  }
  EXPECT_EQ(Received(own), (StringList{"GET /x", "GET /x"}));
  EXPECT_EQ(Received(listed), StringList{});
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), "");
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
  EXPECT_FALSE(m_log.Contains("domaincfg is modify"));
  EXPECT_FALSE(m_log.Contains("load new update domain"));
}

// POSTs skip the server domains that carry the CDN host marker, GETs do not. The marked domain
// names a real rig server (the marker is a path segment there), so an attempt on it would show
// in that server's record.
TEST_F(TransferFailoverTest, PostSkipsCdnHostsAndNeverVerifies) {
  const std::string marker = nivex::deployment::kCdnHostMarker;
  if (marker.empty()) {
    GTEST_SKIP() << "this deployment has no CDN host marker";
  }
  CHttpTestServer cdn, update;
  const std::string cdnDomain = Domain(cdn) + "/" + marker;
  cdn.OnPost("/" + marker + "/report", [](const RecordedRequest&) { return RigResponse{}; });
  update.OnPost("/report", [](const RecordedRequest& r) {
    RigResponse answer;
    answer.strBody = "got " + r.strBody;
    return answer;
  });
  cdn.AddFile("/" + marker + "/f", "from cdn");
  SetServers({cdnDomain, Domain(update)});

  StageRecorder stages;
  HttpRequestInfo post(CallerUrl("/report"), 5000, true, true, true, "");
  post.strPostData = "{\"a\":1}";
  post.pStageInfo = &stages.info;
  ASSERT_TRUE(m_pWork->PostBuffer(post));
  EXPECT_EQ(post.strResponse, "got {\"a\":1}");
  EXPECT_FALSE(post.bCheckMd5);
  EXPECT_FALSE(post.bMd5Verified);
  EXPECT_EQ(post.strCallerUrl, CallerUrl("/report"));
  EXPECT_EQ(Received(cdn), StringList{});
  EXPECT_EQ(Received(update), (StringList{"POST /report"}));
  EXPECT_EQ(stages.domains, StringList{});
  EXPECT_EQ(m_pWork->GetCachedPostDomain(), Domain(update));
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), "");

  // A GET takes the CDN host first.
  std::string out;
  EXPECT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/f"), out, 5000, false, true, true));
  EXPECT_EQ(out, "from cdn");
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), cdnDomain);

  // With only CDN hosts listed and nothing remembered, a POST fails without any attempt.
  SetServers({cdnDomain});
  m_pWork->CleanHttpCache();
  m_log.Clear();
  std::string answer = "unchanged";
  EXPECT_FALSE(m_pWork->PostBuffer(CallerUrl("/report"), "body", answer, 5000, true, true));
  EXPECT_EQ(answer, "unchanged");
  EXPECT_EQ(Received(cdn), (StringList{"GET /" + marker + "/f"}));
  EXPECT_FALSE(m_log.Contains("http request"));
  EXPECT_EQ(m_pWork->GetFailCount(), 1u);
}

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

// A changed domaincfg.ini is reloaded before the next request with failover, once: the
// remembered servers are forgotten and the new list is logged.
TEST_F(TransferFailoverTest, ChangedDomaincfgIsReloadedOnceAndForgetsRememberedServers) {
  // The first identity lookup of a CHttpWork re-arms the check (as every lookup does while
  // the host has no identity), so one request runs before the file changes.
  WriteUuid(kUuid);
  CHttpTestServer oldServer, newServer;
  oldServer.AddFile("/x", "old");
  newServer.AddFile("/x", "new");
  SetServers({Domain(oldServer)});
  std::string out;
  ASSERT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/x"), out, 5000, false, true, true));
  EXPECT_EQ(out, "old");
  oldServer.ClearRequests();
  CHttpWorkTestPeer(m_pWork).SetCachedPostDomain(Domain(oldServer));

  const std::string cfg = CfgDir() + "/domaincfg.ini";
  std::ofstream(cfg) << "https_enable=false\nupdate_srv_domain=" << Domain(newServer) << "\n";
  ASSERT_TRUE(SetFileTime(cfg, 1700000000));

  ASSERT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/x"), out, 5000, false, true, true));
  EXPECT_EQ(out, "new");
  EXPECT_TRUE(m_log.Has(
      4, "load new update domain : " + Domain(newServer) + "," + Domain(oldServer) + ","));
  EXPECT_EQ(m_log.Count("domaincfg is modify, time is 1700000000"), 1u);
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(newServer));
  EXPECT_EQ(m_pWork->GetCachedPostDomain(), "");
  EXPECT_EQ(Received(oldServer), StringList{});

  // Changed again: no further check runs until the check is enabled again.
  std::ofstream(cfg) << "https_enable=false\nupdate_srv_domain=127.0.0.1:1\n";
  ASSERT_TRUE(SetFileTime(cfg, 1700000100));
  ASSERT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/x"), out, 5000, false, true, true));
  EXPECT_EQ(m_log.Count("domaincfg is modify, time is 1700000100"), 0u);
  EXPECT_EQ(m_log.Count("load new update domain : 127.0.0.1:1," + Domain(newServer) + "," +
                        Domain(oldServer) + ","),
            0u);

  m_pWork->EnableCheckDomaincfg();
  ASSERT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/x"), out, 5000, false, true, true));
  EXPECT_EQ(m_log.Count("domaincfg is modify, time is 1700000100"), 1u);
  EXPECT_EQ(m_log.Count("load new update domain : 127.0.0.1:1," + Domain(newServer) + "," +
                        Domain(oldServer) + ","),
            1u);
}

// An agent with an identity whose domaincfg.ini is edited while it runs: requests that find
// the file as the start parsed it keep the check pending (and log nothing), and the first request
// after the edit reloads it, forgets the remembered server and goes to the new list.
TEST_F(TransferFailoverTest, DomaincfgEditedAfterTheStartIsReloadedByTheNextRequest) {
  WriteUuid(kUuid);
  CHttpTestServer oldServer, newServer;
  oldServer.AddFile("/x", "old");
  newServer.AddFile("/x", "new");
  const std::string cfg = CfgDir() + "/domaincfg.ini";
  std::ofstream(cfg) << "https_enable=false\nupdate_srv_domain=" << Domain(oldServer) << "\n";
  ASSERT_TRUE(SetFileTime(cfg, 1700000000));
  // The start parses the file, as an agent's start does.
  vek::UninitNivexCommon();
  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  m_pWork = static_cast<CHttpWork*>(GetHttpInstance());
  ASSERT_NE(m_pWork, nullptr);

  std::string out;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/x"), out, 5000, false, true, true));
    EXPECT_EQ(out, "old");
  }
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(oldServer));
  EXPECT_FALSE(m_log.Contains("domaincfg is modify"));
  EXPECT_FALSE(m_log.Contains("load new update domain"));

  std::ofstream(cfg) << "https_enable=false\nupdate_srv_domain=" << Domain(newServer) << "\n";
  ASSERT_TRUE(SetFileTime(cfg, 1700000100));
  oldServer.ClearRequests();
  ASSERT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/x"), out, 5000, false, true, true));
  EXPECT_EQ(out, "new");
  EXPECT_TRUE(m_log.Has(4, "domaincfg is modify, time is 1700000100"));
  EXPECT_TRUE(m_log.Has(
      4, "load new update domain : " + Domain(newServer) + "," + Domain(oldServer) + ","));
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(newServer));
  EXPECT_EQ(Received(oldServer), StringList{});
}

// A verified download outside the server list (useSrvDomain false) goes to its URL's own host,
// content and companion alike, and leaves the remembered servers as they were, for every kind.
TEST_F(TransferFailoverTest, VerifiedDownloadOutsideTheListLeavesTheRememberedServer) {
  CHttpTestServer listed, own;
  listed.AddFileWithMd5("/f.bin", "listed");
  own.AddFileWithMd5("/f.bin", "own content");
  SetServers({Domain(listed)});
  std::string out;
  ASSERT_TRUE(m_pWork->DownLoadBuffer(CallerUrl("/f.bin"), out, 5000, true, true, true));
  CHttpWorkTestPeer(m_pWork).SetCachedPostDomain(Domain(listed));
  ASSERT_EQ(m_pWork->GetCachedGetDomain(), Domain(listed));
  listed.ClearRequests();

  ASSERT_TRUE(m_pWork->DownLoadBuffer(own.Url("/f.bin"), out, 5000, true, false, true));
  EXPECT_EQ(out, "own content");
  for (const KindInfo& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string target = m_files.File(std::string("own/") + kind.name);
    HttpRequestInfo request(own.Url("/f.bin"), 5000, false, true, true, target);
    ASSERT_TRUE(DownloadRecord(*m_pWork, kind.eKind, request));
    EXPECT_TRUE(request.bMd5Verified);
    EXPECT_EQ(TempDir::Read(target), "own content");
  }
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(listed));
  EXPECT_EQ(m_pWork->GetCachedPostDomain(), Domain(listed));
  EXPECT_EQ(Received(listed), StringList{});
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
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

// Five server domains refusing connections before a good one: the first request succeeds on
// the sixth, and every later request makes exactly one attempt. With MD5 verification the first
// companion request makes its own way down the list (nothing is remembered yet).
TEST_F(TransferFailoverTest, RefusingServersCostOnlyTheFirstRequest) {
  CRefusedPort dead[5];
  CHttpTestServer good;
  good.AddFileWithMd5("/f", "payload");
  StringList list;
  for (const CRefusedPort& port : dead) list.push_back(Domain(port));
  list.push_back(Domain(good));
  SetServers(list);
  const StringList deadList(list.begin(), list.begin() + 5);

  const struct {
    const char* name;
    bool bCheckMd5;
    size_t nRequestsPerDownload;
  } cases[] = {
      {"without MD5", false, 1},
      {"with MD5", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_pWork->CleanHttpCache();
    good.ClearRequests();
    m_log.Clear();
    // Only the content is asked of each dead server; the companion comes from the good one.
    const StringList expectedFirst = deadList;

    StageRecorder stages;
    HttpRequestInfo first(CallerUrl("/f"), 5000, true, true, c.bCheckMd5, "");
    first.pStageInfo = &stages.info;
    ASSERT_TRUE(m_pWork->DownLoadBuffer(first));
    EXPECT_EQ(stages.domains, expectedFirst);
    EXPECT_EQ(good.RequestCount(), c.nRequestsPerDownload);
    EXPECT_EQ(m_log.Count(FailLine("http://" + list[0] + "/f", 0, 7)), 1u);
    EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(good));

    stages.domains.clear();
    for (int i = 0; i < 10; ++i) {
      HttpRequestInfo later(CallerUrl("/f"), 5000, true, true, c.bCheckMd5, "");
      later.pStageInfo = &stages.info;
      ASSERT_TRUE(m_pWork->DownLoadBuffer(later));
    }
    EXPECT_EQ(good.RequestCount(), 11 * c.nRequestsPerDownload);
    EXPECT_EQ(stages.domains, StringList{});
    size_t failed = 0;
    for (const vek::LogRecord& r : m_log.Records()) {
      failed += r.strText.compare(0, 19, "http request fail :") == 0 ? 1 : 0;
    }
    EXPECT_EQ(failed, expectedFirst.size());
    EXPECT_EQ(m_pWork->GetFailCount(), 0u);
  }
}

}  // namespace
}  // namespace nivextest
