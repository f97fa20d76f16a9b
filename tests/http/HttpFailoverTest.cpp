// Requests with server failover, end to end against the rig's loopback servers: which servers
// are tried in which order, what each one received, the remembered servers, the failure
// counter, the stage callback, the reload of a changed domaincfg.ini, the failover of a host in a
// fleet, and sixteen threads at once.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "nivex/DeploymentSettings.h"
#include "rig/SocksProxy.h"
#include "rig/TestPki.h"
#include "support/FakeClock.h"
#include "support/HttpWorkTestPeer.h"
#include "support/Stopwatch.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

const char kUuid[] = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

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

// The failover of a host in a fleet, end to end against the rig's loopback servers: a server
// whose connection just failed gets a short connect limit in its next attempts (the order of
// attempts stays), the setting that forgets the remembered server after a while, and the
// setting that makes a request wait after requests that failed on every server. The clock of
// the library is the shared fake (support/FakeClock.h) where the test moves time; the transfers
// themselves run on real time.
class FleetFailoverTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    m_good.AddFile("/f.bin", "content");
    m_good.OnPost("/report", [](const RecordedRequest&) {
      RigResponse answer;
      answer.strBody = "ok";
      return answer;
    });
  }

  // One GET over the server list (no MD5 check) with a 1.5 s connect limit; the seconds it took.
  double Download(StageRecorder* stages = nullptr, bool* ok = nullptr) {
    HttpRequestInfo request(CallerUrl("/f.bin"), 5000, true, false, false, "");
    request.nConnectTimeout = 1500;
    request.pStageInfo = stages != nullptr ? &stages->info : nullptr;
    const auto start = std::chrono::steady_clock::now();
    const bool done = m_pWork->DownLoadBuffer(request);
    const double took = SecondsSince(start);
    // The record keeps the caller's limit, whatever the attempts used.
    EXPECT_EQ(request.nConnectTimeout, 1500u);
    if (ok != nullptr) *ok = done;
    return took;
  }

  static CGlobalDomainConfig* Config() { return CGlobalDomainConfig::GetInstance(); }

  CHttpTestServer m_good;
};

// The short memory of failed connections: the next attempt on the same server, in a later
// request, may take only the short connect limit; a minute later the full one again.
TEST_F(FleetFailoverTest, FailedConnectionShortensTheNextAttemptsOnThatServerForAWhile) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  CHttpWorkTestPeer(m_pWork).SetFailoverLimits(60000, 300);
  CHangingPort hanging;
  SetServers({Domain(hanging), Domain(m_good)});

  struct Step {
    uint64_t advanceMs;  // fake time since the step before
    double minSeconds;
    double maxSeconds;
  };
  const Step steps[] = {
      {0, 1.4, 2.6},      // the full connect limit on the hanging server, then the good one
      {59000, 0.2, 1.2},  // within a minute of the failure: the short limit
      {60000, 1.4, 2.6},  // a minute after the latest failure: the full limit again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    clock.AdvanceMs(step.advanceMs);
    m_pWork->CleanHttpCache();  // every request starts at the head of the list
    StageRecorder stages;
    bool ok = false;
    const double took = Download(&stages, &ok);
    EXPECT_TRUE(ok);
    EXPECT_GE(took, step.minSeconds);
    EXPECT_LE(took, step.maxSeconds);
    EXPECT_EQ(stages.domains, StringList{Domain(hanging)});
    EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(m_good));
  }
  EXPECT_EQ(m_good.RequestCount("/f.bin"), 3u);
}

// The remembered server that just failed keeps its second attempt in its place in the list, as
// ever; only that attempt is shorter.
TEST_F(FleetFailoverTest, RememberedServerThatFailedIsTriedAgainInItsPlaceWithTheShortLimit) {
  CHttpWorkTestPeer(m_pWork).SetFailoverLimits(60000, 300);
  CHangingPort hanging;
  SetServers({Domain(hanging), Domain(m_good)});
  CHttpWorkTestPeer(m_pWork).SetCachedGetDomain(Domain(hanging));

  StageRecorder stages;
  bool ok = false;
  const double took = Download(&stages, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(stages.domains, (StringList{Domain(hanging), Domain(hanging)}));
  // 1.5 s for the remembered attempt, 0.3 s for its second one (the full limit would be 3 s).
  EXPECT_GE(took, 1.7);
  EXPECT_LE(took, 2.7);
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(m_good));
}

// remember_server_seconds: the remembered server is forgotten that long after it was
// remembered, and the next request starts at the head of the list again. Off, it stays.
TEST_F(FleetFailoverTest, RememberedServerIsForgottenAfterRememberServerSeconds) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  CHttpTestServer head;
  head.AddFile("/f.bin", "content");
  head.OnPost("/report", [](const RecordedRequest&) { return RigResponse(); });
  SetServers({Domain(head), Domain(m_good)});
  CHttpWorkTestPeer peer(m_pWork);

  struct Method {
    const char* name;
    void (CHttpWorkTestPeer::*remember)(const std::string&);
    std::string (CHttpWork::*remembered)();
    bool (*request)(CHttpWork*);
    const char* path;
  };
  const Method methods[] = {
      {"GET", &CHttpWorkTestPeer::SetCachedGetDomain, &CHttpWork::GetCachedGetDomain,
       [](CHttpWork* work) {
         std::string out;
         return work->DownLoadBuffer(CallerUrl("/f.bin"), out, 5000, false, true, false);
       },
       "/f.bin"},
      {"POST", &CHttpWorkTestPeer::SetCachedPostDomain, &CHttpWork::GetCachedPostDomain,
       [](CHttpWork* work) {
         std::string out;
         return work->PostBuffer(CallerUrl("/report"), "body", out, 5000, true, false);
       },
       "/report"},
  };
  // Requests to the head of the list and to the remembered server.
  using Asked = std::pair<size_t, size_t>;
  for (const Method& method : methods) {
    SCOPED_TRACE(method.name);
    // With the setting, the server is remembered, time moves on and one request follows: whom
    // did it ask?
    auto askAfter = [&](uint32_t setting, uint64_t seconds) {
      EXPECT_TRUE(Config()->SetRememberServerSeconds(setting));
      head.ClearRequests();
      m_good.ClearRequests();
      (peer.*method.remember)(Domain(m_good));
      clock.AdvanceSeconds(seconds);
      EXPECT_TRUE(method.request(m_pWork));
      return Asked(head.RequestCount(method.path), m_good.RequestCount(method.path));
    };
    // Off (the default): a day later the remembered server is still the one asked.
    EXPECT_EQ(askAfter(0, 86400), Asked(0, 1));
    EXPECT_EQ(askAfter(60, 59), Asked(0, 1));
    EXPECT_EQ((m_pWork->*method.remembered)(), Domain(m_good));

    // 60 s after it was remembered (its answer a second ago does not count).
    clock.AdvanceSeconds(1);
    EXPECT_EQ((m_pWork->*method.remembered)(), "");  // forgotten by now
    m_log.Clear();
    EXPECT_TRUE(method.request(m_pWork));
    EXPECT_EQ(head.RequestCount(method.path), 1u);
    EXPECT_EQ(m_good.RequestCount(method.path), 1u);
    EXPECT_EQ((m_pWork->*method.remembered)(), Domain(head));
    EXPECT_TRUE(
        m_log.Has(vek::VEK_LOG_INFO, "forget remembered server " + Domain(m_good) + " after 60 s"));
  }
}

// outage_wait_seconds: after requests that failed on every server, the next request waits a
// random time whose bound doubles from one second up to the setting, never longer than the
// request's own time limit; one success ends it. Off, nothing waits.
TEST_F(FleetFailoverTest, RequestAfterEveryServerFailedWaitsWithinItsBounds) {
  FakeClock clock;  // a sleep on it moves it on at once
  ScopedClock scoped(&clock);
  CRefusedPort refused1, refused2;
  SetServers({Domain(refused1), Domain(refused2)});
  // The fake milliseconds one request spent waiting, and whether it succeeded.
  auto request = [&](unsigned int timeoutMs) {
    const uint64_t before = clock.TickMs();
    std::string out;
    const bool ok =
        m_pWork->DownLoadBuffer(CallerUrl("/f.bin"), out, timeoutMs, false, true, false);
    return std::make_pair(ok, clock.TickMs() - before);
  };

  ASSERT_TRUE(Config()->SetOutageWaitSeconds(6));
  EXPECT_EQ(request(5000), std::make_pair(false, uint64_t(0)));  // nothing failed before it
  uint64_t total = 0;
  for (uint64_t bound : {1000, 2000, 4000, 6000, 6000}) {
    SCOPED_TRACE(bound);
    const auto [ok, waited] = request(60000);
    EXPECT_FALSE(ok);
    EXPECT_LE(waited, bound);
    total += waited;
  }
  EXPECT_GT(total, 0u);
  size_t logged = 0;
  for (const vek::LogRecord& r : m_log.Records()) {
    if (r.strText.rfind("outage wait ", 0) == 0) {
      EXPECT_EQ(r.eLevel, vek::VEK_LOG_INFO);
      EXPECT_NE(r.strText.find(" ms, "), std::string::npos) << r.strText;
      EXPECT_NE(r.strText.find(" requests in a row failed on every server"), std::string::npos);
      ++logged;
    }
  }
  EXPECT_GE(logged, 1u);
  // Never longer than the request's own time limit.
  EXPECT_LE(request(300).second, 300u);

  // One request that succeeds (after its wait) ends the outage.
  SetServers({Domain(m_good)});
  EXPECT_TRUE(request(60000).first);
  EXPECT_EQ(request(60000), std::make_pair(true, uint64_t(0)));

  // Off (the default): failed requests follow each other without a wait.
  ASSERT_TRUE(Config()->SetOutageWaitSeconds(0));
  m_pWork->CleanHttpCache();
  SetServers({Domain(refused1), Domain(refused2)});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(request(60000), std::make_pair(false, uint64_t(0)));
  }
}

// Sixteen threads at once running downloads and posts with failover over servers of which some
// refuse, lie or fail for a while: every result must be right and the shared state consistent.
class TransferLoadTest : public TransferTest {};

size_t CountPrefix(const LogCapture& log, const std::string& prefix) {
  size_t n = 0;
  for (const vek::LogRecord& r : log.Records()) {
    n += (r.strSource == "HttpWork" && r.strText.compare(0, prefix.size(), prefix) == 0) ? 1 : 0;
  }
  return n;
}

TEST_F(TransferLoadTest, SixteenThreadsOfMixedTransfersOverFailingAndLyingServers) {
  WriteUuid("11111111-2222-3333-4444-555555555555");
  const int kThreads = 16;
  const int kRounds = 8;
  const int kFiles = 4;

  CRefusedPort refused;
  CHttpTestServer liar, flaky, good;
  std::vector<std::string> contents;
  for (int f = 0; f < kFiles; ++f) {
    std::string content(20000 + f * 3000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + f) & 0xff);
    contents.push_back(content);
    const std::string path = "/file" + std::to_string(f) + ".bin";
    for (CHttpTestServer* s : {&liar, &flaky, &good}) s->AddFileWithMd5(path, content);
    Behaviour lie;
    lie.bWrongBody = true;
    liar.SetBehaviour(path, lie);
  }
  // The liar refuses POSTs; the flaky server fails its first requests of every path.
  const RigHandler echo = [](const RecordedRequest& r) {
    RigResponse answer;
    answer.strBody = "ok:" + (r.vecParts.empty() ? r.strBody : r.vecParts[0].strContent);
    return answer;
  };
  liar.OnPost("/post", [](const RecordedRequest&) {
    RigResponse answer;
    answer.nStatus = 500;
    return answer;
  });
  flaky.OnPost("/post", echo);
  good.OnPost("/post", echo);
  Behaviour early;
  early.nStatus = 503;
  early.nTimes = 10;
  flaky.SetDefaultBehaviour(early);
  SetServers({Domain(refused), Domain(liar), Domain(flaky), Domain(good)});
  const std::string upload = m_files.Write("upload.txt", "uploaded bytes");

  std::atomic<int> wrong{0};
  std::vector<StageRecorder> stages(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int f = (t + round) % kFiles;
        const std::string path = "/file" + std::to_string(f) + ".bin";
        bool ok = false;
        switch ((t + round) % 4) {
          case 0: {
            const std::string target =
                m_files.File("t" + std::to_string(t) + "/r" + std::to_string(round));
            HttpRequestInfo r(CallerUrl(path), 5000, true, true, true, target);
            r.pStageInfo = &stages[t].info;
            ok = m_pWork->DownLoadFileWithErrCode(r) && TempDir::Read(target) == contents[f];
            break;
          }
          case 1: {
            HttpRequestInfo r(CallerUrl(path), 5000, true, true, true, "");
            r.pStageInfo = &stages[t].info;
            ok = m_pWork->DownLoadBuffer(r) && r.strResponse == contents[f] && r.bMd5Verified;
            break;
          }
          case 2: {
            HttpRequestInfo r(CallerUrl("/post"), 5000, true, true, true, "");
            r.strPostData = "p" + std::to_string(t) + "." + std::to_string(round);
            r.pStageInfo = &stages[t].info;
            ok = m_pWork->PostBuffer(r) && r.strResponse == "ok:" + r.strPostData;
            break;
          }
          case 3: {
            HttpRequestInfo r(CallerUrl("/post"), 5000, true, true, false, upload);
            r.pStageInfo = &stages[t].info;
            ok = m_pWork->UploadFileByPost(r) && r.strResponse == "ok:uploaded bytes";
            break;
          }
        }
        if (!ok) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(wrong.load(), 0);
  // A good server was always in the list: no request failed on every server.
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
  // Every failed attempt was logged once and reported once to its caller's stage callback.
  size_t callbacks = 0;
  for (const StageRecorder& s : stages) callbacks += s.domains.size();
  EXPECT_EQ(callbacks, CountPrefix(m_log, "http request fail : "));
  EXPECT_GT(callbacks, 0u);
  // The refusing server and the liar can never be remembered for POSTs; the liar can for GETs,
  // because its companion files are right.
  const std::string post = m_pWork->GetCachedPostDomain();
  EXPECT_TRUE(post == Domain(flaky) || post == Domain(good)) << post;
  const std::string get = m_pWork->GetCachedGetDomain();
  EXPECT_TRUE(get == Domain(liar) || get == Domain(flaky) || get == Domain(good)) << get;
  // Every POST operation ended on the flaky or the good server.
  size_t posts = 0;
  for (const CHttpTestServer* s : {&flaky, &good}) posts += s->RequestCount("/post");
  EXPECT_GE(posts, size_t(kThreads * kRounds / 2));
}

}  // namespace
}  // namespace nivextest
