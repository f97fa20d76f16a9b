// Verification against the ".md5" companion, for every download kind against real loopback
// servers: a matching, a mismatching and a missing companion, a wrong companion on one server among
// good ones, blank companions, and the cache proxy's answer checked against the MD5 its route
// named.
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
#include "vek/ToolUtil.h"

namespace nivextest {
namespace {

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

// Every kind with a matching, a mismatching and a missing companion file. A companion that
// holds the right MD5 followed by more text (a file name, as md5sum writes it) is no match. After
// a content that failed its companion the thread's last error is EBADMSG; after a missing
// companion it is the companion request's own (ENOENT for its 404).
TEST_F(TransferDownloadTest, EachKindAgainstItsCompanion) {
  CHttpTestServer server;
  const std::string content = Pattern(200000);
  const std::string md5 = CHttpTestServer::Md5Hex(content);
  server.AddFileWithMd5("/match.bin", content);
  server.AddFile("/mismatch.bin", content);
  server.AddFile("/mismatch.bin.md5", "ffffffffffffffffffffffffffffffff\n");
  server.AddFile("/named.bin", content);
  server.AddFile("/named.bin.md5", md5 + "  named.bin\n");
  server.AddFile("/missing.bin", content);
  SetServers({Domain(server)});

  enum class ECompanion { kMatch, kMismatch, kMissing };
  const struct {
    ECompanion eCompanion;
    const char* path;
    std::string expected;  // the companion's text as the mismatch line shows it
  } companions[] = {{ECompanion::kMatch, "/match.bin", ""},
                    {ECompanion::kMismatch, "/mismatch.bin", "ffffffffffffffffffffffffffffffff"},
                    {ECompanion::kMismatch, "/named.bin", md5 + "  named.bin"},
                    {ECompanion::kMissing, "/missing.bin", ""}};
  for (const KindInfo& kind : kKinds) {
    for (const auto& c : companions) {
      SCOPED_TRACE(std::string(kind.name) + " " + c.path);
      m_log.Clear();
      const std::string target = m_files.File(std::string(kind.name) + c.path);
      vek::CToolUtil::SetLastErrorCode(0);
      const bool ok = Download(kind.eKind, CallerUrl(c.path), target, true);
      EXPECT_EQ(ok, c.eCompanion == ECompanion::kMatch);
      if (c.eCompanion == ECompanion::kMismatch) {
        EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), EBADMSG);
      } else if (c.eCompanion == ECompanion::kMissing) {
        EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ENOENT);
      }
      // Only the resumable download keeps a file whose companion could not be fetched.
      const bool kept = c.eCompanion == ECompanion::kMatch ||
                        (c.eCompanion == ECompanion::kMissing && kind.eKind == EKind::kResumable);
      EXPECT_EQ(vek::CFileUtil::IsFile(target), kept);
      if (kept) {
        EXPECT_EQ(TempDir::Read(target), content);
      }
      if (c.eCompanion == ECompanion::kMismatch) {
        EXPECT_TRUE(m_log.Has(
            3, "verify md5 fail, expect md5 is " + c.expected + ", response buffer md5 is " + md5));
      }
      if (c.eCompanion != ECompanion::kMatch && kind.bDirect && kind.eKind != EKind::kResumable) {
        EXPECT_TRUE(m_log.Has(3, "CheckDownLoadFileMd5 Fail " + target));
      }
      if (c.eCompanion != ECompanion::kMatch && !kind.bDirect) {
        EXPECT_TRUE(m_log.Has(2, "downLoad file fail"));
      }
    }
  }
  // Nothing but the kept targets is left (no staging or temporary file).
  for (const KindInfo& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const StringList expected = kind.eKind == EKind::kResumable
                                    ? StringList{"match.bin", "missing.bin"}
                                    : StringList{"match.bin"};
    EXPECT_EQ(Entries(m_files.File(kind.name)), expected);
  }
}

}  // namespace
}  // namespace nivextest
