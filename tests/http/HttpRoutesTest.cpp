// The routes of a GET download against real loopback servers: the redirect-info query on the
// server domains, a cache proxy server at the SOCKS5 proxy host 127.0.0.1, the redirect URL and
// the caller's URL over the server domains; and an answer in a transfer coding nobody asked for,
// refused on every route.
#include <json/json.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "NivexInfo.h"
#include "RoutesFixture.h"
#include "rig/SocksProxy.h"
#include "rig/TestPki.h"
#include "support/Pattern.h"

namespace nivextest {
namespace {

// A GET download kind as its record form runs it.
struct Kind {
  const char* name;
  bool (*run)(CHttpWork& work, HttpRequestInfo& request);
};

const Kind kKinds[] = {
    {"DownLoadBuffer", [](CHttpWork& w, HttpRequestInfo& r) { return w.DownLoadBuffer(r); }},
    {"DownLoadFileWithErrCode",
     [](CHttpWork& w, HttpRequestInfo& r) { return w.DownLoadFileWithErrCode(r); }},
    {"DownLoadRangeFile", [](CHttpWork& w, HttpRequestInfo& r) { return w.DownLoadRangeFile(r); }},
    {"DownloadFileWithResumable",
     [](CHttpWork& w, HttpRequestInfo& r) { return w.DownloadFileWithResumable(r); }},
    {"DownLoadFileWithMaxSpeed",
     [](CHttpWork& w, HttpRequestInfo& r) { return w.DownLoadFileWithMaxSpeed(r); }},
};

const char kDirect[] = "direct content";
const char kRedirected[] = "redirected content";
const char kCached[] = "cached content";

std::string FullAnswer(int cachePort, const std::string& extra = "") {
  return "{\"code\":1,\"proxyPath\":\"c/f.bin\",\"proxyPort\":" + std::to_string(cachePort) +
         ",\"redirectPath\":\"b/f.bin\"" + extra + "}";
}

class RoutesTest : public RoutesFixture {
 protected:
  // The first server domain refuses every connection, so each failover request calls the stage
  // callback once with the stage it runs in before the rig serves it.
  void UseRefusedThenRig() { UseServerDomains({HostOf(m_refused.Port()), HostOf(m_rig.Port())}); }
  std::string CallerUrl(const std::string& path = "/a/f.bin") const {
    return "http://" + HostOf(m_refused.Port()) + path;
  }
  std::string RigUrl(const std::string& path) const { return m_rig.Url(path); }

  CRefusedPort m_refused;
  CHttpTestServer m_cache;  // the cache proxy instance
};

TEST_F(RoutesTest, StageTable) {
  struct Row {
    const char* name;
    bool bUseCacheProxy;
    bool bDisableRedirect;
    const char* answer;       // "FULL": proxyPath c/f.bin on the cache port, redirectPath b/f.bin
    bool bCacheHasFile;       // the cache proxy serves /c/f.bin
    bool bRigHasRedirect;     // the server domain serves /b/f.bin
    std::vector<int> stages;  // as seen by the stage callbacks and at the end
    uint32_t route;
    const char* urlAfter;  // "CACHE": http://127.0.0.1/c/f.bin, else a path on the rig
    size_t queries, cacheGets, redirectGets, directGets;
    const char* content;
  };
  // clang-format off
  const std::vector<Row> rows = {
      // Routes not asked for, or switched off: only the server domains, no query.
      {"no cache proxy asked", false, false, "FULL", true, true, {4}, 0, "/a/f.bin", 0, 0, 0, 1,
       kDirect},
      {"redirects disabled", true, true, "FULL", true, true, {4}, 0, "/a/f.bin", 0, 0, 0, 1,
       kDirect},
      // The query fails: straight to the server domains.
      {"code is not 1", true, false, "{\"code\":0,\"redirectPath\":\"b/f.bin\"}", true, true,
       {2, 4}, 0, "/a/f.bin", 1, 0, 0, 1, kDirect},
      {"answer is not json", true, false, "<html>busy</html>", true, true, {2, 4}, 0, "/a/f.bin",
       1, 0, 0, 1, kDirect},
      // The cache proxy serves the file.
      {"cache proxy", true, false, "FULL", true, true, {2}, 2, "CACHE", 1, 1, 0, 0, kCached},
      // No cache proxy, or it fails: the redirect URL serves it.
      {"cache proxy fails", true, false, "FULL", false, true, {2, 3}, 1, "/b/f.bin", 1, 1, 1, 0,
       kRedirected},
      {"redirect only", true, false, "{\"code\":1,\"redirectPath\":\"b/f.bin\"}", true, true,
       {2, 3}, 1, "/b/f.bin", 1, 0, 1, 0, kRedirected},
      // Every route is tried.
      {"every route", true, false, "FULL", false, false, {2, 3, 4}, 0, "/a/f.bin", 1, 1, 1, 1,
       kDirect},
      // Stage 3 is written here too, but no attempt runs in it for a callback to see.
      {"only code", true, false, "{\"code\":1}", true, true, {2, 4}, 0, "/a/f.bin", 1, 0, 0, 1,
       kDirect},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_rig.ClearRequests();
    m_cache.ClearRequests();
    m_pWork->CleanHttpCache();
    UseRefusedThenRig();
    WriteDomaincfg(row.bDisableRedirect);
    m_rig.AddFile("/a/f.bin", kDirect);
    if (row.bRigHasRedirect) {
      m_rig.AddFile("/b/f.bin", kRedirected);
    } else {
      m_rig.RemoveFile("/b/f.bin");
    }
    if (row.bCacheHasFile) {
      m_cache.AddFile("/c/f.bin", kCached);
    } else {
      m_cache.RemoveFile("/c/f.bin");
    }
    const std::string answer =
        row.answer == std::string("FULL") ? FullAnswer(m_cache.Port()) : row.answer;
    AnswerQuery(answer);

    StageLog stages;
    HttpRequestInfo request = Record(CallerUrl());
    request.bUseCacheProxy = row.bUseCacheProxy;
    request.pStageInfo = stages.Info();
    ASSERT_TRUE(GetHttpInstance()->DownLoadBuffer(request));

    EXPECT_EQ(request.strResponse, row.content);
    EXPECT_EQ(stages.Observed(), row.stages);
    EXPECT_EQ(request.nRequestRoute, row.route);
    const std::string expectUrl = row.urlAfter == std::string("CACHE")
                                      ? std::string("http://127.0.0.1/c/f.bin")
                                      : RigUrl(row.urlAfter);
    EXPECT_EQ(request.strUrl, expectUrl);
    EXPECT_EQ(request.strCallerUrl, CallerUrl());
    EXPECT_EQ(m_rig.RequestCount("/file_policy/file"), row.queries);
    EXPECT_EQ(m_cache.RequestCount("/c/f.bin"), row.cacheGets);
    EXPECT_EQ(m_rig.RequestCount("/b/f.bin"), row.redirectGets);
    EXPECT_EQ(m_rig.RequestCount("/a/f.bin"), row.directGets);
    // The cache proxy only ever sees its own file.
    EXPECT_EQ(m_cache.RequestCount(), row.cacheGets);
  }
}

TEST_F(RoutesTest, QueryBodyAsTheServerReceivedIt) {
  struct Row {
    const char* name;
    const char* uuid;  // written as the host identity; "" for none
  };
  const std::vector<Row> rows = {{"host without identity", ""},
                                 {"host with identity", "5d1c3e0a-7b2f-4c55-9a10-2f3e4d5c6b7a"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh service, so the identity is asked again.
    vek::UninitNivexCommon();
    ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
    m_pWork = CSingleton<CHttpWork>::m_pInstance;
    m_pWork->DisableCheckDomaincfg();
    if (*row.uuid != '\0') {
      ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(row.uuid));
    }
    m_rig.ClearRequests();
    m_rig.AddFile("/a/f.bin", kDirect);
    AnswerQuery("{\"code\":1}");

    HttpRequestInfo request = Record(m_rig.Url("/a/f.bin?x=1&y=2"));
    request.vecHeaders = {"X-Caller: yes"};
    ASSERT_TRUE(GetHttpInstance()->DownLoadBuffer(request));

    const std::vector<RecordedRequest> queries = m_rig.RequestsTo("/file_policy/file");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].strMethod, "POST");
    EXPECT_EQ(queries[0].Header("X-Caller"), "yes");
    EXPECT_EQ(queries[0].Header("x-nivex-uuid"), row.uuid);
    EXPECT_EQ(queries[0].HasHeader("x-nivex-uuid"), *row.uuid != '\0');

    Json::Value expect(Json::objectValue);
    expect["filePath"] = "a/f.bin?x=1&y=2";
    expect["uuid"] = row.uuid;
    EXPECT_EQ(queries[0].strBody, expect.toStyledString());
    std::remove(m_root.File("globalcfg/ui_ud").c_str());
  }
}

// The query's body carries the host's identity, so it goes where the identity header may go:
// a 307 or 308 within the server's own origin is followed with it, one to another origin (host,
// or only another port) is refused and the download goes on over the server domains. A 303
// turns the query into a GET without body, which may go anywhere.
TEST_F(RoutesTest, QueryBodyStaysWithTheOriginOfTheQuery) {
  const char kUuid[] = "6e2d4f1b-8c3a-4d66-8b21-3f4e5d6c7b8a";
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(kUuid));
  CHttpTestServer elsewhere;
  elsewhere.OnPost("/file_policy/file", [](const RecordedRequest&) {
    RigResponse r;
    r.strBody = "{\"code\":1,\"redirectPath\":\"b/f.bin\"}";
    return r;
  });
  elsewhere.OnGet("/file_policy/file", [](const RecordedRequest&) {
    RigResponse r;
    r.strBody = "{\"code\":1,\"redirectPath\":\"b/f.bin\"}";
    return r;
  });
  m_rig.AddFile("/a/f.bin", kDirect);
  m_rig.AddFile("/b/f.bin", kRedirected);
  m_rig.OnPost("/same/file_policy/file", [](const RecordedRequest&) {
    RigResponse r;
    r.strBody = "{\"code\":1,\"redirectPath\":\"b/f.bin\"}";
    return r;
  });
  struct Row {
    const char* name;
    std::string strLocation;
    int nStatus;
    const char* content;
    size_t nElsewhereQueries;
  } rows[] = {
      {"307 within the origin", m_rig.Url("/same/file_policy/file"), 307, kRedirected, 0},
      {"307 to another port", elsewhere.Url("/file_policy/file"), 307, kDirect, 0},
      {"308 to another port", elsewhere.Url("/file_policy/file"), 308, kDirect, 0},
      {"308 to another host", elsewhere.UrlWithHost("localhost", "/file_policy/file"), 308, kDirect,
       0},
      {"303 to another port", elsewhere.Url("/file_policy/file"), 303, kRedirected, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_rig.AddRedirect("/file_policy/file", row.strLocation, row.nStatus);
    m_rig.ClearRequests();
    elsewhere.ClearRequests();
    m_log.Clear();
    HttpRequestInfo request = Record(m_rig.Url("/a/f.bin"));
    ASSERT_TRUE(m_pWork->DownLoadBuffer(request));
    EXPECT_EQ(request.strResponse, row.content);
    const std::vector<RecordedRequest> queries = elsewhere.RequestsTo("/file_policy/file");
    ASSERT_EQ(queries.size(), row.nElsewhereQueries);
    for (const RecordedRequest& query : queries) {
      EXPECT_EQ(query.strMethod, "GET");
      EXPECT_EQ(query.strBody, "");
      EXPECT_FALSE(query.HasHeader("x-nivex-uuid"));
    }
    bool refused = false;
    for (const auto& r : m_log.Records()) {
      refused = refused || r.strText.find(
                               "redirect of a host-bound body to another origin "
                               "refused") != std::string::npos;
    }
    EXPECT_EQ(refused, std::string(row.content) == kDirect);
  }
}

TEST_F(RoutesTest, CacheProxySuccessHandsTheProxyRecordToTheCaller) {
  m_cache.AddFile("/c/f.bin", kCached);
  const std::string md5 = CHttpTestServer::Md5Hex(kCached);
  AnswerQuery(FullAnswer(m_cache.Port(), ",\"md5\":\"" + md5 + "\""));

  StageLog stages;
  // bCheckMd5 on the record: the cache proxy is checked against the answer's MD5 only.
  HttpRequestInfo request = Record(m_rig.Url("/a/f.bin"), true);
  request.pStageInfo = stages.Info();
  ASSERT_TRUE(GetHttpInstance()->DownLoadBuffer(request));

  EXPECT_EQ(request.strUrl, "http://127.0.0.1/c/f.bin");
  EXPECT_EQ(request.nPort, m_cache.Port());
  EXPECT_EQ(request.strResponse, kCached);
  EXPECT_EQ(request.nHttpCode, 200);
  EXPECT_EQ(request.nRequestRoute, 2u);
  EXPECT_TRUE(request.bMd5Verified);
  EXPECT_EQ(request.strMd5, md5);
  EXPECT_FALSE(request.bUseCert);
  EXPECT_TRUE(request.strProxy.empty());
  EXPECT_EQ(request.strCallerUrl, m_rig.Url("/a/f.bin"));
  EXPECT_EQ(m_cache.RequestCount("/c/f.bin.md5"), 0u);
  EXPECT_EQ(m_rig.RequestCount("/a/f.bin"), 0u);
  EXPECT_EQ(stages.CallbackCount(), 0u);
  EXPECT_TRUE(m_log.Has(4, "start do http get request for " + HostOf(m_rig.Port()) + "/a/f.bin"));
  EXPECT_TRUE(m_log.Has(4, "http download by cache proxy success for http://127.0.0.1/c/f.bin"));
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
}

TEST_F(RoutesTest, CacheProxyMd5) {
  struct Row {
    const char* name;
    const char* md5;  // "RIGHT", "UPPER" (the right one in capitals), or the text itself
    bool bCacheServed;
    const char* line;  // level 3 line expected, "" none
  };
  const std::vector<Row> rows = {
      {"matching", "RIGHT", true, ""},
      {"matching in capitals", "UPPER", true, ""},
      {"mismatch falls through to the redirect", "0123456789abcdef0123456789abcdef", false,
       "http download by cache proxy fail for http://127.0.0.1/c/f.bin"},
      {"empty is not verified", "", true,
       "cache proxy file md5 is empty, do not verify for it, cache proxy url is "
       "http://127.0.0.1/c/f.bin"},
  };
  m_cache.AddFile("/c/f.bin", kCached);
  m_rig.AddFile("/b/f.bin", kRedirected);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_log.Clear();
    std::string md5 = row.md5;
    if (md5 == "RIGHT" || md5 == "UPPER") {
      md5 = CHttpTestServer::Md5Hex(kCached);
      if (row.md5 == std::string("UPPER")) {
        for (char& c : md5) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
    }
    AnswerQuery(FullAnswer(m_cache.Port(), ",\"md5\":\"" + md5 + "\""));
    HttpRequestInfo request = Record(m_rig.Url("/a/f.bin"));
    ASSERT_TRUE(GetHttpInstance()->DownLoadBuffer(request));
    EXPECT_EQ(request.strResponse, row.bCacheServed ? kCached : kRedirected);
    EXPECT_EQ(request.nRequestRoute, row.bCacheServed ? 2u : 1u);
    EXPECT_EQ(request.bMd5Verified, row.bCacheServed && !md5.empty());
    if (*row.line != '\0') {
      EXPECT_TRUE(m_log.Has(3, row.line));
    }
    if (!row.bCacheServed) {
      EXPECT_TRUE(m_log.Has(3, "verify md5 fail, expect md5 is " + md5 +
                                   ", response buffer md5 is " + CHttpTestServer::Md5Hex(kCached)));
      EXPECT_TRUE(
          m_log.Has(4, "http download from redirect url success with " + m_rig.Url("/b/f.bin")));
    }
  }
}

TEST_F(RoutesTest, CacheProxyTransferFailureIsLoggedAndNeverCounted) {
  CRefusedPort deadCache;
  AnswerQuery(FullAnswer(deadCache.Port()));
  m_rig.AddFile("/a/f.bin", kDirect);
  StageLog stages;
  HttpRequestInfo request = Record(m_rig.Url("/a/f.bin"));
  request.pStageInfo = stages.Info();
  ASSERT_TRUE(GetHttpInstance()->DownLoadBuffer(request));
  EXPECT_EQ(request.nRequestRoute, 0u);
  EXPECT_TRUE(Logged(3,
                     "cache proxy http request fail for http://127.0.0.1/c/f.bin, http code : 0, "
                     "curl ret : "));
  EXPECT_TRUE(m_log.Has(3, "http download by cache proxy fail for http://127.0.0.1/c/f.bin"));
  // The redirect (b/f.bin is missing) failed on the one server: one count, one callback; the
  // cache proxy added neither.
  EXPECT_TRUE(m_log.Has(3, "http download from redirect url fail with " + m_rig.Url("/b/f.bin")));
  EXPECT_EQ(stages.CallbackCount(), 1u);
  EXPECT_EQ(m_pWork->GetFailCount(), 1u);
}

TEST_F(RoutesTest, CacheProxyIsReachedDirectlyOverPlainHttp) {
  // HTTPS on and a real SOCKS5 proxy configured: the query and the server domains use both, the
  // cache proxy neither (a plain server cannot answer TLS, and the proxy logs every tunnel).
  ServerOptions tls;
  tls.bTls = true;
  CHttpTestServer secure(tls);
  CSocksProxy socks;
  ASSERT_TRUE(secure.IsRunning());
  ASSERT_TRUE(socks.IsRunning());
  ASSERT_TRUE(CTestPki::Shared().Ok());
  ASSERT_TRUE(m_pWork->SetCertPath(CTestPki::Shared().CaFile()));
  CGlobalDomainConfig::GetInstance()->SetEnableHttps(true);
  CGlobalDomainConfig::GetInstance()->SetSock5ProxyPort(socks.Port());
  UseServerDomains({HostOf(secure.Port())});
  secure.OnPost("/file_policy/file", [this](const RecordedRequest&) {
    RigResponse response;
    response.strBody = FullAnswer(m_cache.Port());
    return response;
  });
  m_cache.AddFile("/c/f.bin", kCached);

  HttpRequestInfo request = Record("http://" + HostOf(secure.Port()) + "/a/f.bin");
  request.bUseCert = true;
  request.strProxy = socks.ProxyUrl();  // not even a proxy the caller chose
  ASSERT_TRUE(GetHttpInstance()->DownLoadBuffer(request));
  EXPECT_EQ(request.strResponse, kCached);
  EXPECT_EQ(secure.RequestCount("/file_policy/file"), 1u);
  EXPECT_TRUE(socks.SawConnectTo(HostOf(secure.Port())));
  EXPECT_FALSE(socks.SawConnectTo(HostOf(m_cache.Port())));
  EXPECT_EQ(m_cache.RequestCount("/c/f.bin"), 1u);
  EXPECT_TRUE(request.strCertPath.empty());
}

TEST_F(RoutesTest, RedirectUrlKeepsTheCallersHostAndGoesOverTheServerDomains) {
  struct Row {
    const char* name;
    bool bCheckMd5;
    bool bCorrectMd5;  // of b/f.bin's companion
    uint32_t route;
  };
  const std::vector<Row> rows = {
      {"without md5 check", false, true, 1},
      {"verified against its own companion", true, true, 1},
      {"companion mismatch falls back to the caller's url", true, false, 0},
  };
  m_rig.AddFileWithMd5("/a/f.bin", kDirect);
  AnswerQuery("{\"code\":1,\"redirectPath\":\"b/f.bin\"}");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_rig.ClearRequests();
    m_pWork->CleanHttpCache();
    m_rig.AddFileWithMd5("/b/f.bin", kRedirected, row.bCorrectMd5);
    // The caller names a host that refuses connections: only the server domain can serve it.
    CRefusedPort callerHost;
    HttpRequestInfo request =
        Record("http://" + HostOf(callerHost.Port()) + "/a/f.bin", row.bCheckMd5);
    ASSERT_TRUE(GetHttpInstance()->DownLoadBuffer(request));
    EXPECT_EQ(request.nRequestRoute, row.route);
    EXPECT_EQ(m_rig.RequestCount("/b/f.bin"), 1u);
    EXPECT_EQ(m_rig.RequestCount("/b/f.bin.md5"), row.bCheckMd5 ? 1u : 0u);
    EXPECT_EQ(request.strResponse, row.route == 1 ? kRedirected : kDirect);
  }
}

TEST_F(RoutesTest, UrlWithoutSubPathSendsNoQuery) {
  for (const std::string& suffix : std::vector<std::string>{"", "/"}) {
    SCOPED_TRACE("suffix '" + suffix + "'");
    m_log.Clear();
    m_rig.ClearRequests();
    AnswerQuery(FullAnswer(m_cache.Port()));
    StageLog stages;
    const std::string url = m_rig.Origin() + suffix;
    HttpRequestInfo request = Record(url);
    request.pStageInfo = stages.Info();
    GetHttpInstance()->DownLoadBuffer(request);
    EXPECT_TRUE(m_log.Has(3, url + " has no sub path"));
    EXPECT_EQ(m_rig.RequestCount("/file_policy/file"), 0u);
    EXPECT_EQ(m_rig.RequestCount("/"), 1u);
    EXPECT_EQ(stages.Info()->eStage, HTTP_REQUEST_STAGE_SRV_DOMAIN);
    EXPECT_EQ(request.nRequestRoute, 0u);
    EXPECT_EQ(m_cache.RequestCount(), 0u);
  }
}

TEST_F(RoutesTest, FailureCounterAddsAtMostTwoPerDownload) {
  struct Row {
    const char* name;
    bool bUseCacheProxy;
    bool bServersAnswerQuery;  // else every server domain refuses
    unsigned expect;
  };
  const std::vector<Row> rows = {
      {"direct route only", false, false, 1},
      {"query and direct route fail", true, false, 2},
      {"redirect and direct route fail, cache proxy fails too", true, true, 2},
  };
  CRefusedPort deadCache;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    m_pWork->GetFailCount();
    if (row.bServersAnswerQuery) {
      UseServerDomains({HostOf(m_rig.Port())});
      AnswerQuery(FullAnswer(deadCache.Port()));
    } else {
      UseServerDomains({HostOf(m_refused.Port())});
    }
    HttpRequestInfo request = Record(CallerUrl("/missing.bin"));
    request.bUseCacheProxy = row.bUseCacheProxy;
    EXPECT_FALSE(GetHttpInstance()->DownLoadBuffer(request));
    EXPECT_EQ(m_pWork->GetFailCount(), row.expect);
  }
}

// Every kind, on each route: the server domains, the cache proxy (plain HTTP) and the redirect
// URL all answer the content gzipped as a transfer coding, with a companion that names the
// decoded content. Nothing of it reaches the caller.
TEST_F(TransferCodingTest, UnaskedCodingIsRefusedOnEveryRoute) {
  const std::string content = Pattern(400000, 9) + std::string(4 << 20, '\0');
  const std::string md5 = CHttpTestServer::Md5Hex(content);
  std::string query;  // the redirect-info answer of the current row
  CRawHttpServer server([&](const RecordedRequest& r) {
    if (r.strMethod == "POST") return Plain(query);
    if (r.strPath.size() > 4 && r.strPath.compare(r.strPath.size() - 4, 4, ".md5") == 0) {
      return Plain(md5);
    }
    return Gzipped(content);
  });
  ASSERT_TRUE(server.IsRunning());
  UseServerDomains({HostOf(server.Port())});
  struct Route {
    const char* name;
    bool bUseCacheProxy;
    std::string strQuery;
    std::vector<std::string> vecGets;  // the paths asked for, in order
  } routes[] = {
      {"server domains", false, "", {"/a/f.bin"}},
      {"cache proxy",
       true,
       "{\"code\":1,\"proxyPath\":\"c/f.bin\",\"proxyPort\":" + std::to_string(server.Port()) +
           ",\"md5\":\"" + md5 + "\"}",
       {"/c/f.bin", "/a/f.bin"}},
      {"redirect URL", true, "{\"code\":1,\"redirectPath\":\"b/f.bin\"}", {"/b/f.bin", "/a/f.bin"}},
  };
  size_t seen = 0;
  for (const Route& route : routes) {
    query = route.strQuery;
    for (const Kind& kind : kKinds) {
      SCOPED_TRACE(std::string(route.name) + ", " + kind.name);
      const std::string target = m_root.File(std::string("dl/") + kind.name);
      HttpRequestInfo request = Record(server.Url("/a/f.bin"), true);
      request.bUseCacheProxy = route.bUseCacheProxy;
      if (std::string(kind.name) != "DownLoadBuffer") request.strFilePath = target;
      m_log.Clear();
      EXPECT_FALSE(kind.run(*m_pWork, request));
      EXPECT_EQ(request.strResponse, "");
      EXPECT_FALSE(request.bMd5Verified);
      std::error_code ec;
      EXPECT_TRUE(!std::filesystem::exists(m_root.File("dl")) ||
                  std::filesystem::is_empty(m_root.File("dl"), ec));
      EXPECT_EQ(Refusals(), route.vecGets.size());
      std::vector<std::string> gets;
      const std::vector<RecordedRequest> received = server.Requests();
      for (size_t i = seen; i < received.size(); ++i) {
        if (received[i].strMethod == "GET") gets.push_back(received[i].strPath);
      }
      seen = received.size();
      EXPECT_EQ(gets, route.vecGets);
    }
  }
}

}  // namespace
}  // namespace nivextest
