// The download pipeline as a caller meets it, for every download kind against real loopback
// servers: a wrong companion on one server among good ones, verification decided per call,
// short partial answers, the cache proxy with a right and a wrong MD5, the target's mode and
// owner, blank companions, redirects that leave the request's host or its TLS, upper-case
// schemes, credentials in URLs, slow answers under the stall limit, and a ranged server whose
// later parts name the wrong range.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "rig/TestPki.h"
#include "support/Pattern.h"
#include "vek/FileUtil.h"
#include "vek/HttpUtil.h"

namespace nivextest {
namespace {

// Large contents are compared by digest, so a failure does not print megabytes.
std::string Md5OfFile(const std::string& path) {
  return CHttpTestServer::Md5Hex(TempDir::Read(path));
}
std::string Md5(const std::string& data) { return CHttpTestServer::Md5Hex(data); }

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Parses "bytes=a-" or "bytes=a-b" of a Range header; false when there is none.
bool ParseRange(const std::string& header, uint64_t& first, int64_t& last) {
  if (header.compare(0, 6, "bytes=") != 0) return false;
  const size_t dash = header.find('-', 6);
  if (dash == std::string::npos) return false;
  first = std::stoull(header.substr(6, dash - 6));
  last = dash + 1 < header.size() ? std::stoll(header.substr(dash + 1)) : -1;
  return true;
}

// A 206 answer with content's bytes first..last (to the end when last < 0), claimed as such in
// its Content-Range; the body holds at most delivered of them.
RigResponse RangedAnswer(const std::string& content, uint64_t first, int64_t last,
                         size_t delivered = std::string::npos) {
  const uint64_t end = last < 0
                           ? content.size() - 1
                           : std::min<uint64_t>(static_cast<uint64_t>(last), content.size() - 1);
  RigResponse response;
  response.strContentType = "application/octet-stream";
  response.nStatus = 206;
  response.strBody = content.substr(first, std::min<uint64_t>(end - first + 1, delivered));
  response.vecHeaders.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(end) + "/" +
                                                      std::to_string(content.size())});
  return response;
}

// A ranged server's handler: the whole content to a request without a Range header, else what
// part answers for the range asked for.
RigHandler RangedServer(const std::string& content,
                        std::function<RigResponse(uint64_t first, int64_t last)> part) {
  return [&content, part](const RecordedRequest& r) {
    uint64_t first = 0;
    int64_t last = -1;
    if (!ParseRange(r.Header("Range"), first, last)) {
      RigResponse whole;
      whole.strBody = content;
      return whole;
    }
    return part(first, last);
  };
}

class PipelineTest : public TransferTest {
 protected:
  // A record of the kind for url into target, verifying.
  static HttpRequestInfo Record(const std::string& url, const std::string& target,
                                bool checkMd5 = true) {
    return HttpRequestInfo(url, 5000, true, true, checkMd5, target);
  }
};

// One server whose companion is wrong fails only its own attempt: the next servers deliver, the
// remembered server is one that delivered, and later downloads go there at once.
TEST_F(PipelineTest, OneWrongCompanionFailsOnlyItsServer) {
  const std::string content = Pattern(300000);
  for (const KindInfo& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    CHttpTestServer liar, good, spare;
    liar.AddFileWithMd5("/f.bin", content, /*bCorrectMd5=*/false);
    good.AddFileWithMd5("/f.bin", content);
    spare.AddFileWithMd5("/f.bin", content);
    SetServers({Domain(liar), Domain(good), Domain(spare)});
    m_pWork->CleanHttpCache();
    const std::string target = m_files.File(std::string("wrong-companion/") + kind.name);

    HttpRequestInfo first = Record(CallerUrl("/f.bin"), target);
    ASSERT_TRUE(DownloadRecord(*m_pWork, kind.eKind, first));
    EXPECT_EQ(Md5OfFile(target), Md5(content));
    EXPECT_TRUE(first.bMd5Verified);
    EXPECT_EQ(first.strMd5, CHttpTestServer::Md5Hex(content));
    EXPECT_EQ(liar.RequestCount("/f.bin.md5"), 1u);  // the liar's own companion, asked once
    EXPECT_EQ(good.RequestCount("/f.bin.md5"), 1u);
    EXPECT_EQ(spare.RequestCount(), 0u);
    EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(good));

    liar.ClearRequests();
    good.ClearRequests();
    HttpRequestInfo later = Record(CallerUrl("/f.bin"), target + ".later");
    ASSERT_TRUE(DownloadRecord(*m_pWork, kind.eKind, later));
    EXPECT_EQ(liar.RequestCount(), 0u);
    EXPECT_EQ(Received(good), (StringList{"GET /f.bin", "GET /f.bin.md5"}));
    EXPECT_EQ(m_pWork->GetFailCount(), 0u);
  }
}

// A companion that answers 200 with nothing in it (or only white space) names no digest, so no
// content matches it: the download fails for every kind and an existing target stays.
TEST_F(PipelineTest, EmptyOrBlankCompanionNeverMatches) {
  const std::string content = Pattern(20000);
  for (const char* companion : {"", "  \r\n\t "}) {
    CHttpTestServer server;
    server.AddFile("/f.bin", content);
    server.AddFile("/f.bin.md5", companion);
    SetServers({Domain(server)});
    for (const KindInfo& kind : kKinds) {
      SCOPED_TRACE(std::string(kind.name) + " companion '" + companion + "'");
      const std::string fresh = m_files.File(std::string("blank/") + kind.name);
      HttpRequestInfo request = Record(CallerUrl("/f.bin"), fresh);
      EXPECT_FALSE(DownloadRecord(*m_pWork, kind.eKind, request));
      EXPECT_FALSE(request.bMd5Verified);
      EXPECT_FALSE(vek::CFileUtil::IsFile(fresh));
      if (kind.eKind == EKind::kResumable) continue;  // its file is the download itself
      const std::string kept = m_files.Write(std::string("blank-kept/") + kind.name, "good old");
      HttpRequestInfo again = Record(CallerUrl("/f.bin"), kept);
      EXPECT_FALSE(DownloadRecord(*m_pWork, kind.eKind, again));
      EXPECT_EQ(TempDir::Read(kept), "good old");
    }
  }
}

// A 206 that ends before the total is continued within the call; the call succeeds only when
// the file holds exactly the total. A server that stops after a short 206 leaves a true prefix
// (no companion is fetched for an incomplete file) that the next call continues.
TEST_F(PipelineTest, ShortPartialAnswersAreContinued) {
  const std::string content = Pattern(300000);
  const uint64_t kChunk = 100000;
  CHttpTestServer server;
  server.AddFile("/s.bin.md5", CHttpTestServer::Md5Hex(content));
  std::atomic<int> answers{0};
  std::atomic<int> failAfter{1000};
  server.OnGet("/s.bin", [&](const RecordedRequest& r) {
    RigResponse response;
    response.strContentType = "application/octet-stream";
    uint64_t first = 0;
    int64_t last = -1;
    if (answers++ >= failAfter.load()) {
      response.nStatus = 500;
      return response;
    }
    if (!ParseRange(r.Header("Range"), first, last) || first >= content.size()) {
      response.strBody = content;
      return response;
    }
    const uint64_t end = std::min<uint64_t>(first + kChunk, content.size());
    response.nStatus = 206;
    response.strBody = content.substr(first, end - first);
    response.vecHeaders.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(end - 1) + "/" +
                                                        std::to_string(content.size())});
    return response;
  });
  SetServers({Domain(server)});
  const std::string target = m_files.Write("short/s.bin", content.substr(0, 1000));

  HttpRequestInfo whole = Record(CallerUrl("/s.bin"), target);
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(whole));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
  EXPECT_TRUE(whole.bMd5Verified);
  StringList ranges;
  for (const RecordedRequest& r : server.RequestsTo("/s.bin")) ranges.push_back(r.Header("Range"));
  EXPECT_EQ(ranges, (StringList{"bytes=1000-", "bytes=101000-", "bytes=201000-"}));

  // One short answer, then the server fails: the prefix stays, nothing is verified or removed.
  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, content.substr(0, 1000), false));
  server.ClearRequests();
  answers = 0;
  failAfter = 1;
  HttpRequestInfo cut = Record(CallerUrl("/s.bin"), target);
  EXPECT_FALSE(m_pWork->DownloadFileWithResumable(cut));
  EXPECT_EQ(TempDir::Read(target), content.substr(0, 101000));
  EXPECT_EQ(server.RequestCount("/s.bin.md5"), 0u);

  // The next call continues from there.
  answers = 0;
  failAfter = 1000;
  HttpRequestInfo rest = Record(CallerUrl("/s.bin"), target);
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(rest));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
}

// An existing target keeps its mode without set-uid, set-gid and sticky bits (and, for root,
// its owner and group); a new one gets 0644 less the umask. A failed download changes neither.
TEST_F(PipelineTest, TargetsKeepTheirModeAndOwner) {
  const std::string content = Pattern(150000);
  CHttpTestServer server;
  server.AddFileWithMd5("/m.bin", content);
  server.AddFile("/bad.bin", content);
  server.AddFile("/bad.bin.md5", "ffffffffffffffffffffffffffffffff");
  SetServers({Domain(server)});
  const bool root = ::geteuid() == 0;
  for (const KindInfo& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string dir = std::string("mode/") + kind.name;
    // The resumable kind's existing file is its partial download.
    const std::string old = kind.eKind == EKind::kResumable ? content.substr(0, 5000) : "old";
    const std::string target = m_files.Write(dir + "/kept", old);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 0, 65534), 0);
    }
    ASSERT_EQ(::chmod(target.c_str(), 04755), 0);  // after chown, which would clear the bit
    HttpRequestInfo request = Record(CallerUrl("/m.bin"), target);
    ASSERT_TRUE(DownloadRecord(*m_pWork, kind.eKind, request));
    EXPECT_EQ(Md5OfFile(target), Md5(content));
    EXPECT_EQ(ModeOf(target), 0755u);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_gid, 65534u);
    }

    const mode_t previous = ::umask(027);
    const std::string fresh = m_files.File(dir + "/fresh");
    HttpRequestInfo created = Record(CallerUrl("/m.bin"), fresh);
    const bool ok = DownloadRecord(*m_pWork, kind.eKind, created);
    ::umask(previous);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ModeOf(fresh), 0640u);

    if (kind.eKind != EKind::kResumable) {
      const std::string failed = m_files.Write(dir + "/failed", "good old");
      ASSERT_EQ(::chmod(failed.c_str(), 0700), 0);
      HttpRequestInfo bad = Record(CallerUrl("/bad.bin"), failed);
      EXPECT_FALSE(DownloadRecord(*m_pWork, kind.eKind, bad));
      EXPECT_EQ(TempDir::Read(failed), "good old");
      EXPECT_EQ(ModeOf(failed), 0700u);
    }
    // Nothing but the targets stays in the directory.
    const StringList expected = kind.eKind == EKind::kResumable
                                    ? StringList{"fresh", "kept"}
                                    : StringList{"failed", "fresh", "kept"};
    EXPECT_EQ(Entries(m_files.File(dir)), expected);
  }
}

// A resumable download whose server sends the whole file again (200) over a partial file puts
// the new content beside it: a wrong restart leaves the partial file as it was, a right one
// replaces it, keeping its mode.
TEST_F(PipelineTest, ResumableRestartReplacesThePartialOnlyWhenVerified) {
  const std::string content = Pattern(120000);
  CHttpTestServer wrong, right;
  Behaviour ignoreRange;
  ignoreRange.bIgnoreRange = true;
  wrong.AddFileWithMd5("/r.bin", Pattern(120000, 5));
  wrong.AddFile("/r.bin.md5", CHttpTestServer::Md5Hex(content));
  wrong.SetDefaultBehaviour(ignoreRange);
  right.AddFileWithMd5("/r.bin", content);
  right.SetDefaultBehaviour(ignoreRange);
  const std::string target = m_files.Write("restart/r.bin", content.substr(0, 7000));
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);

  SetServers({Domain(wrong)});
  HttpRequestInfo rejected = Record(CallerUrl("/r.bin"), target);
  EXPECT_FALSE(m_pWork->DownloadFileWithResumable(rejected));
  EXPECT_EQ(TempDir::Read(target), content.substr(0, 7000));
  EXPECT_EQ(Entries(m_files.File("restart")), StringList{"r.bin"});

  SetServers({Domain(right)});
  HttpRequestInfo accepted = Record(CallerUrl("/r.bin"), target);
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(accepted));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
  EXPECT_EQ(ModeOf(target), 0604u);
  EXPECT_EQ(Entries(m_files.File("restart")), StringList{"r.bin"});
}

// The cache proxy, for every kind: an answer that matches the MD5 of the redirect-info answer
// is the download (route 2); one that does not is dropped without touching the target, and the
// server domains deliver instead; when they fail too, the target is as it was.
class CacheProxyPipelineTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    m_pWork->DisableCheckDomaincfg();
  }
  // The server list, and 127.0.0.1 as the SOCKS5 proxy host without a port: the request path
  // goes direct while the cache proxy has a host.
  void UseServer(const CHttpTestServer& server) {
    SetServers({Domain(server)});
    CGlobalDomainConfig::GetInstance()->SetSock5ProxyHost("127.0.0.1");
  }
  // The redirect-info query on server names the cache proxy with md5.
  void AnswerQuery(CHttpTestServer& server, const CHttpTestServer& proxy, const std::string& md5) {
    const std::string body =
        "{\"code\":1,\"proxyPath\":\"c/f.bin\",\"proxyPort\":" + std::to_string(proxy.Port()) +
        ",\"md5\":\"" + md5 + "\"}";
    server.OnPost("/file_policy/file", [body](const RecordedRequest&) {
      RigResponse response;
      response.strBody = body;
      return response;
    });
  }
};

TEST_F(CacheProxyPipelineTest, ProxyAnswerIsCheckedAgainstItsMd5ForEveryKind) {
  const std::string content = Pattern(200000);
  const std::string other = Pattern(200000, 9);
  for (const KindInfo& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string dir = std::string("proxy/") + kind.name;
    CHttpTestServer server, proxy;
    proxy.AddFile("/c/f.bin", content);
    server.AddFileWithMd5("/f.bin", other);
    UseServer(server);

    // The right MD5: the cache proxy delivers.
    AnswerQuery(server, proxy, CHttpTestServer::Md5Hex(content));
    const std::string target = m_files.File(dir + "/ok");
    HttpRequestInfo request = Record(CallerUrl("/f.bin"), target);
    request.bUseCacheProxy = true;
    ASSERT_TRUE(DownloadRecord(*m_pWork, kind.eKind, request));
    EXPECT_EQ(request.nRequestRoute, REQUEST_ROUTE_CACHE_PROXY);
    EXPECT_EQ(Md5OfFile(target), Md5(content));
    EXPECT_TRUE(request.bMd5Verified);
    EXPECT_EQ(request.strMd5, CHttpTestServer::Md5Hex(content));
    EXPECT_EQ(server.RequestCount("/f.bin"), 0u);

    // A wrong MD5: the proxy's answer is dropped, the server domain delivers its own content.
    AnswerQuery(server, proxy, "ffffffffffffffffffffffffffffffff");
    const std::string fallback = m_files.File(dir + "/fallback");
    HttpRequestInfo second = Record(CallerUrl("/f.bin"), fallback);
    second.bUseCacheProxy = true;
    ASSERT_TRUE(DownloadRecord(*m_pWork, kind.eKind, second));
    EXPECT_EQ(second.nRequestRoute, REQUEST_ROUTE_SRV_DOMAIN);
    EXPECT_EQ(Md5OfFile(fallback), Md5(other));

    // A wrong MD5 and no server that delivers: the target is as it was.
    const std::string old = kind.eKind == EKind::kResumable ? content.substr(0, 3000) : "old";
    const std::string kept = m_files.Write(dir + "/kept", old);
    HttpRequestInfo third = Record(CallerUrl("/absent.bin"), kept);
    third.bUseCacheProxy = true;
    EXPECT_FALSE(DownloadRecord(*m_pWork, kind.eKind, third));
    EXPECT_EQ(TempDir::Read(kept), old);
    EXPECT_EQ(Entries(m_files.File(dir)), (StringList{"fallback", "kept", "ok"}));
  }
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

// The scheme is read in any letter case: the failover replaces the host of "HTTP://host/x".
TEST_F(PipelineTest, UpperCaseSchemeFailsOverLikeAnyOther) {
  CHttpTestServer server;
  server.AddFileWithMd5("/x", "content");
  SetServers({Domain(server)});
  for (const char* scheme : {"HTTP://", "Http://"}) {
    SCOPED_TRACE(scheme);
    std::string out;
    ASSERT_TRUE(m_pWork->DownLoadBuffer(std::string(scheme) + "caller.invalid/x", out, 5000, true,
                                        true, true));
    EXPECT_EQ(out, "content");
  }
  EXPECT_EQ(Received(server), (StringList{"GET /x", "GET /x.md5", "GET /x", "GET /x.md5"}));
}

// A password in a URL never reaches a log line, whatever the layer that writes it.
TEST_F(PipelineTest, CredentialsInUrlsNeverReachTheLog) {
  CHttpTestServer server;
  CRefusedPort refused;
  server.AddFileWithMd5("/x", "content");
  SetServers({Domain(refused), Domain(server)});
  m_log.Clear();
  std::string out;
  ASSERT_TRUE(m_pWork->DownLoadBuffer("http://agent:S3cretPw@caller.invalid/x", out, 5000, true,
                                      true, true));
  HttpRequestInfo naked("http://agent:S3cretPw@127.0.0.1:1/x", 2000, false, false, true, "");
  EXPECT_FALSE(m_pWork->DownLoadBuffer(naked));
  ASSERT_FALSE(m_log.Records().empty());
  for (const vek::LogRecord& r : m_log.Records()) {
    EXPECT_EQ(r.strText.find("S3cretPw"), std::string::npos) << r.strText;
  }
}

// While a request waits for its answer only the caller's time limit applies; the stall limit
// guards bytes that stopped moving once they flowed.
TEST_F(PipelineTest, SlowAnswerIsBoundedByTheCallersLimitOnly) {
  ASSERT_TRUE(vek::CHttpUtil::SetStallLimitSeconds(1));
  CHttpTestServer server;
  server.AddFile("/slow", "thought about it");
  server.AddFile("/stuck", std::string(200000, 's'));
  Behaviour slow;
  slow.nStallMs = 2500;  // before the status line
  server.SetBehaviour("/slow", slow);
  Behaviour stuck;
  stuck.nStallMs = 4000;
  stuck.nStallAtByte = 1000;
  server.SetBehaviour("/stuck", stuck);

  std::string out;
  const bool slowOk = m_pWork->DownLoadBuffer(server.Url("/slow"), out, 6000, false, false, false);
  const auto started = std::chrono::steady_clock::now();
  std::string stuckOut;
  const bool stuckOk =
      m_pWork->DownLoadBuffer(server.Url("/stuck"), stuckOut, 6000, false, false, false);
  const auto took = std::chrono::steady_clock::now() - started;
  vek::CHttpUtil::SetStallLimitSeconds(vek::CHttpUtil::kDefaultStallLimitSeconds);
  EXPECT_TRUE(slowOk);
  EXPECT_EQ(out, "thought about it");
  EXPECT_FALSE(stuckOk);
  EXPECT_LT(took, std::chrono::milliseconds(3500));  // the stall limit, not the 6 s limit
}

// A ranged server whose later parts name another range than asked (the start off by one, the
// end right) is read again as one stream, and the download is whole and verified.
TEST_F(PipelineTest, RangedPartWithWrongStartFallsBackToOneStream) {
  const std::string content = Pattern(6 << 20);
  CHttpTestServer server;
  server.AddFile("/big.bin.md5", CHttpTestServer::Md5Hex(content));
  server.OnGet("/big.bin", [&content](const RecordedRequest& r) {
    RigResponse response;
    response.strContentType = "application/octet-stream";
    uint64_t first = 0;
    int64_t last = -1;
    if (!ParseRange(r.Header("Range"), first, last)) {
      response.strBody = content;
      return response;
    }
    const uint64_t end = last < 0
                             ? content.size() - 1
                             : std::min<uint64_t>(static_cast<uint64_t>(last), content.size() - 1);
    const uint64_t claimed = first == 0 ? 0 : first + 1;
    response.nStatus = 206;
    response.strBody = content.substr(claimed, end - claimed + 1);
    response.vecHeaders.push_back({"Content-Range", "bytes " + std::to_string(claimed) + "-" +
                                                        std::to_string(end) + "/" +
                                                        std::to_string(content.size())});
    return response;
  });
  SetServers({Domain(server)});
  const std::string target = m_files.File("ranged/big.bin");
  HttpRequestInfo request = Record(CallerUrl("/big.bin"), target);
  request.nTimeout = 20000;
  ASSERT_TRUE(m_pWork->DownLoadRangeFile(request));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
  EXPECT_TRUE(request.bMd5Verified);
  const std::vector<RecordedRequest> got = server.RequestsTo("/big.bin");
  ASSERT_FALSE(got.empty());
  // One stream, after the ranged requests. Parts in flight when the refusal stopped them may be
  // recorded by the server after the stream's request, so the stream need not be the last.
  EXPECT_NE(got.front().Header("Range"), "");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const RecordedRequest& r) { return r.Header("Range").empty(); }),
            1);
  EXPECT_EQ(Entries(m_files.File("ranged")), StringList{"big.bin"});
}

// A ranged download whose later part arrives before an earlier one (the server holds the part
// at 4 MiB back): the digest is made of the file as far as it is complete, never over a gap not
// written yet, so the download is verified and whole.
TEST_F(PipelineTest, RangedPartsFinishingOutOfOrderAreDigestedInOrder) {
  const std::string content = Pattern(10 << 20);
  const uint64_t kHeld = 4 << 20;
  CHttpTestServer server;
  server.AddFile("/big.bin.md5", Md5(content));
  std::mutex lock;
  std::vector<uint64_t> finished;  // guarded by lock: the parts' first bytes as they were answered
  server.OnGet("/big.bin", RangedServer(content, [&](uint64_t first, int64_t last) {
                 if (first == kHeld) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                 std::lock_guard<std::mutex> guard(lock);
                 finished.push_back(first);
                 return RangedAnswer(content, first, last);
               }));
  SetServers({Domain(server)});
  const std::string target = m_files.File("order/big.bin");
  HttpRequestInfo request = Record(CallerUrl("/big.bin"), target);
  request.nTimeout = 20000;
  ASSERT_TRUE(m_pWork->DownLoadRangeFile(request));
  EXPECT_TRUE(request.bMd5Verified);
  EXPECT_EQ(request.strMd5, Md5(content));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
  // The premise: a part after the held one was answered before it.
  std::lock_guard<std::mutex> guard(lock);
  const auto held = std::find(finished.begin(), finished.end(), kHeld);
  ASSERT_NE(held, finished.end());
  EXPECT_TRUE(std::any_of(finished.begin(), held, [&](uint64_t f) { return f > kHeld; }))
      << ::testing::PrintToString(finished);
}

// A 206 whose body is shorter than its Content-Range never counts as complete: with no MD5 check
// to notice, the file would hold zeros where the rest of that part belongs. The download fails
// on that part and writes no file.
TEST_F(PipelineTest, ShortRangedPartIsNeverComplete) {
  const std::string content = Pattern(8 << 20);
  const uint64_t kShort = 4 << 20;
  CHttpTestServer server;
  std::atomic<int> shortAnswers{0};
  server.OnGet("/big.bin", RangedServer(content, [&](uint64_t first, int64_t last) {
                 if (first != kShort) return RangedAnswer(content, first, last);
                 ++shortAnswers;
                 return RangedAnswer(content, first, last, 1000);
               }));
  SetServers({Domain(server)});
  const std::string target = m_files.File("short/big.bin");
  HttpRequestInfo request = Record(CallerUrl("/big.bin"), target, false);
  request.nTimeout = 20000;
  EXPECT_FALSE(m_pWork->DownLoadRangeFile(request));
  EXPECT_GE(shortAnswers.load(), 1);
  EXPECT_TRUE(m_log.Contains("answer is shorter than its range"));
  EXPECT_EQ(Entries(m_files.File("short")), StringList{});
}

}  // namespace
}  // namespace nivextest
