// The rig's own tests: every knob does what its comment says, checked with a bare libcurl
// client (not the engine under test), so a later test that leans on a knob can trust it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rig/HttpTestServer.h"
#include "rig/RawHttpServer.h"
#include "rig/SocksProxy.h"
#include "rig/TestPki.h"

using namespace nivextest;

namespace {

// What one transfer left behind. nStatus stays 0 when no status line arrived, so checks on failed
// transfers look at eCode. strBody and strHeaders keep the bytes that came in before a failure,
// which the cut and stall checks compare.
struct Reply {
  CURLcode eCode = CURLE_OK;
  long nStatus = 0;
  std::string strBody;
  std::string strHeaders;
  double dSeconds = 0;
};

// Used for both the body and the header callback. libcurl may deliver the data in several pieces,
// hence the append, and it aborts the transfer when the returned count differs from the size * n
// it passed in.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request with a fresh handle; extra lets a test add options.
Reply Fetch(const std::string& url, const std::vector<std::string>& headers = {},
            const std::string& caFile = "", const std::string& proxy = "", long timeoutMs = 5000,
            const std::string* postBody = nullptr) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  // curl_slist_append copies the text, but the list itself must outlive curl_easy_perform. It is
  // therefore freed only at the end. Without headers it stays null, which leaves libcurl's
  // defaults.
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time limits. This matters because one test calls
  // Fetch from a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  // Limits the whole transfer, connecting included, so the same parameter ends both a stalled
  // answer and a connection attempt that hangs.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.strBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.strHeaders);
  // An empty string switches proxying off, even when the environment names a proxy, so a request
  // goes straight to the loopback server unless the test passes a proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  // POSTFIELDS also turns the request into a POST. libcurl does not copy these bytes, so the
  // caller's string must live until the transfer ends. The explicit size lets the body contain NUL
  // bytes.
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  }
  auto t0 = std::chrono::steady_clock::now();
  reply.eCode = curl_easy_perform(curl);
  reply.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.nStatus);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// Reproducible content in which neighbouring bytes differ: indexes 0, 1, 2, 3 and 4 give a, h, o,
// v and c. Since 7 and 26 share no factor, the sequence repeats only after 26 bytes, so a body
// shifted by a few bytes does not compare equal.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

}  // namespace

TEST(Rig, ServesFilesWithRangesAndMd5) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  const std::string content = Pattern(1000);
  server.AddFileWithMd5("/f.bin", content);
  server.AddFileWithMd5("/bad.bin", content, false);

  // The file has 1000 bytes, so its last index is 999. "bytes=-5" therefore starts at 1000 - 5 =
  // 995, an end of 5000 is cut back to 999, and a start of 1000 lies just past the end. A null
  // contentRange means that the header is not checked.
  struct Case {
    const char* range;
    long status;
    std::string body;
    const char* contentRange;
  } cases[] = {
      // No range.
      {"", 200, content, nullptr},
      // Closed, open and suffix ranges.
      {"bytes=10-19", 206, content.substr(10, 10), "Content-Range: bytes 10-19/1000"},
      {"bytes=990-", 206, content.substr(990), "Content-Range: bytes 990-999/1000"},
      {"bytes=-5", 206, content.substr(995), "Content-Range: bytes 995-999/1000"},
      {"bytes=900-5000", 206, content.substr(900), "Content-Range: bytes 900-999/1000"},
      // Unsatisfiable.
      {"bytes=1000-", 416, "", "Content-Range: bytes */1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> headers;
    // The empty string stands for a request without any Range header.
    if (*c.range) headers.push_back(std::string("Range: ") + c.range);
    Reply r = Fetch(server.Url("/f.bin"), headers);
    ASSERT_EQ(r.eCode, CURLE_OK);
    EXPECT_EQ(r.nStatus, c.status);
    // The table's empty body for 416 is not an expectation: an error answer may carry text of its
    // own.
    if (c.status != 416) {
      EXPECT_EQ(r.strBody, c.body);
    }
    if (c.contentRange) {
      EXPECT_NE(r.strHeaders.find(c.contentRange), std::string::npos);
    }
  }
  EXPECT_EQ(Fetch(server.Url("/f.bin.md5")).strBody, CHttpTestServer::Md5Hex(content));
  EXPECT_NE(Fetch(server.Url("/bad.bin.md5")).strBody, CHttpTestServer::Md5Hex(content));
  // The checks above use Md5Hex for the expected value, so they could not show an error in it. The
  // known digest of empty input tests it independently.
  EXPECT_EQ(CHttpTestServer::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Fetch(server.Url("/missing")).nStatus, 404);
}

// Validators and If-Range, a 416 without Content-Range, ranges held short.
TEST(Rig, ValidatorsAndRangeKnobs) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFile("/f.bin", "0123456789");
  server.SetValidators("/f.bin", "\"v1\"", "Tue, 01 Jan 2030 00:00:00 GMT");
  server.AddFile("/w.bin", "0123456789");
  server.SetValidators("/w.bin", "W/\"v1\"", "");
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    long status;
    const char* body;
  } cases[] = {
      {"/f.bin", {"Range: bytes=4-", "If-Range: \"v1\""}, 206, "456789"},
      {"/f.bin", {"Range: bytes=4-", "If-Range: Tue, 01 Jan 2030 00:00:00 GMT"}, 206, "456789"},
      {"/f.bin", {"Range: bytes=4-", "If-Range: \"v0\""}, 200, "0123456789"},
      {"/w.bin", {"Range: bytes=4-", "If-Range: W/\"v1\""}, 200, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[1]);
    Reply r = Fetch(server.Url(c.path), c.headers);
    EXPECT_EQ(r.nStatus, c.status);
    EXPECT_EQ(r.strBody, c.body);
  }
  Reply plain = Fetch(server.Url("/f.bin"));
  EXPECT_NE(plain.strHeaders.find("ETag: \"v1\""), std::string::npos);
  EXPECT_NE(plain.strHeaders.find("Last-Modified: Tue, 01 Jan 2030 00:00:00 GMT"),
            std::string::npos);
  EXPECT_NE(plain.strHeaders.find("Date: "), std::string::npos);

  Behaviour b;
  b.bNoContentRangeOn416 = true;
  b.nMaxRangeBytes = 3;
  server.SetBehaviour("/f.bin", b);
  Reply beyond = Fetch(server.Url("/f.bin"), {"Range: bytes=10-"});
  EXPECT_EQ(beyond.nStatus, 416);
  EXPECT_EQ(beyond.strHeaders.find("Content-Range"), std::string::npos);
  Reply held = Fetch(server.Url("/f.bin"), {"Range: bytes=2-"});
  EXPECT_EQ(held.nStatus, 206);
  EXPECT_EQ(held.strBody, "234");
  EXPECT_NE(held.strHeaders.find("Content-Range: bytes 2-4/10"), std::string::npos);
}

// The raw server sends its handler's bytes as they are; libcurl decodes the chunked and gzip
// codings they name, which shows the helpers' framing is right.
TEST(Rig, RawServerSendsTheHandlersBytes) {
  const std::string body = CRawHttpServer::Chunked(CRawHttpServer::Gzip(std::string(50000, 'z')));
  CRawHttpServer server([&](const RecordedRequest& r) {
    return CRawHttpServer::Answer(
        "200 OK", {"Transfer-Encoding: gzip, chunked", "X-Path: " + r.strPath}, body);
  });
  ASSERT_TRUE(server.IsRunning());
  Reply r = Fetch(server.Url("/x?q=1"), {"X-Asked: yes"});
  ASSERT_EQ(r.eCode, CURLE_OK);
  EXPECT_EQ(r.nStatus, 200);
  EXPECT_EQ(r.strBody, std::string(50000, 'z'));
  EXPECT_NE(r.strHeaders.find("X-Path: /x"), std::string::npos);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].strQuery, "q=1");
  EXPECT_EQ(server.Requests()[0].Header("x-asked"), "yes");
  EXPECT_EQ(server.RequestCount("/x"), 1u);
}

TEST(Rig, RecordsRequestsAndRunsHandlers) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  // The handler runs on a server thread. It captures nothing and works only on its argument and a
  // local, so it needs no lock.
  server.OnPost("/file_policy/file", [](const RecordedRequest& req) {
    RigResponse r;
    r.strBody = "{\"code\":1,\"echo\":" + std::to_string(req.strBody.size()) + "}";
    r.vecHeaders.emplace_back("X-Rig", "yes");
    return r;
  });
  // The explicit length keeps the embedded NUL. Built from the literal alone, the string would end
  // after "a". The six bytes are a, NUL, b, CR, LF and c, which is why the handler echoes 6.
  const std::string body("a\0b\r\nc", 6);
  Reply r = Fetch(server.Url("/file_policy/file?x=1&y=2"), {"x-nivex-uuid: U-1", "X-Two: 2"}, "",
                  "", 5000, &body);
  ASSERT_EQ(r.eCode, CURLE_OK);
  EXPECT_EQ(r.nStatus, 200);
  EXPECT_EQ(r.strBody, "{\"code\":1,\"echo\":6}");
  EXPECT_NE(r.strHeaders.find("X-Rig: yes"), std::string::npos);

  // The lookup uses the path alone, although the request was sent with a query. The query is
  // checked separately below.
  auto reqs = server.RequestsTo("/file_policy/file");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].strMethod, "POST");
  EXPECT_EQ(reqs[0].strQuery, "x=1&y=2");
  EXPECT_EQ(reqs[0].strBody, body);
  // Asks in another letter case than the one sent, to show that header names compare without case.
  EXPECT_EQ(reqs[0].Header("X-NIVEX-UUID"), "U-1");
  EXPECT_EQ(reqs[0].HeaderCount("x-two"), 1u);
  EXPECT_FALSE(reqs[0].HasHeader("Range"));
  EXPECT_EQ(server.ConnectionCount(), 1u);
  server.ClearRequests();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(Rig, RedirectsAndStatus) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFile("/target", "T");
  server.AddRedirect("/moved", "/target", 301);
  // Fetch leaves redirect following off, which is libcurl's default, so the test sees the 301
  // itself and not the content of "/target".
  Reply r = Fetch(server.Url("/moved"));
  EXPECT_EQ(r.nStatus, 301);
  EXPECT_NE(r.strHeaders.find("Location: /target"), std::string::npos);

  Behaviour page;
  page.nStatus = 500;
  page.strStatusBody = "<html>broken</html>";
  // The path still has its file, so this shows that a chosen status takes precedence over existing
  // content.
  server.SetBehaviour("/target", page);
  r = Fetch(server.Url("/target"));
  EXPECT_EQ(r.nStatus, 500);
  EXPECT_EQ(r.strBody, "<html>broken</html>");
}

TEST(Rig, MisbehavesOnDemand) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  // Large enough that the cut after 1000 bytes and the stall after 5000 bytes used below both fall
  // inside the body.
  const std::string content = Pattern(200000);
  server.AddFile("/f", content);

  // Wrong body: same length, other bytes.
  Behaviour wrong;
  wrong.bWrongBody = true;
  server.SetBehaviour("/f", wrong);
  Reply r = Fetch(server.Url("/f"));
  EXPECT_EQ(r.strBody.size(), content.size());
  EXPECT_NE(r.strBody, content);

  // Ignore Range.
  Behaviour ignore;
  ignore.bIgnoreRange = true;
  server.SetBehaviour("/f", ignore);
  // With the Range honoured this would be a 206 with ten bytes.
  r = Fetch(server.Url("/f"), {"Range: bytes=0-9"});
  EXPECT_EQ(r.nStatus, 200);
  EXPECT_EQ(r.strBody, content);

  // Close mid-body, on the first request only.
  Behaviour cut;
  cut.nCloseAfterBytes = 1000;
  // Limits the cut to one request, so the second Fetch gets the complete file without any change
  // to the settings.
  cut.nTimes = 1;
  server.SetBehaviour("/f", cut);
  r = Fetch(server.Url("/f"));
  // The answer announced its full length but the connection ended after 1000 bytes, which libcurl
  // reports as a partial file. The bytes received until then must still be the right ones.
  EXPECT_EQ(r.eCode, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.strBody, content.substr(0, 1000));
  r = Fetch(server.Url("/f"));
  EXPECT_EQ(r.eCode, CURLE_OK);
  EXPECT_EQ(r.strBody, content);

  // Chunked.
  Behaviour chunked;
  chunked.bChunked = true;
  server.SetBehaviour("/f", chunked);
  r = Fetch(server.Url("/f"));
  EXPECT_EQ(r.eCode, CURLE_OK);
  EXPECT_EQ(r.strBody, content);
  EXPECT_NE(r.strHeaders.find("Transfer-Encoding: chunked"), std::string::npos);

  // Stall before the status line and after some body bytes: the client's limit strikes.
  for (int64_t at : {int64_t(-1), int64_t(5000)}) {
    SCOPED_TRACE(at);
    Behaviour stall;
    // The stall is much longer than the client's 400 ms limit, so finishing in under 3 seconds
    // shows that the client gave up and did not sit out the pause.
    stall.nStallMs = 3000;
    stall.nStallAtByte = at;
    server.SetBehaviour("/f", stall);
    r = Fetch(server.Url("/f"), {}, "", "", 400);
    EXPECT_EQ(r.eCode, CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(r.dSeconds, 3.0);
    // With -1 the pause comes before the status line, so there is no body to compare. With 5000,
    // exactly the bytes before the pause must have arrived.
    if (at > 0) {
      EXPECT_EQ(r.strBody, content.substr(0, 5000));
    }
  }

  // Trickle: 20000 bytes at 40000 B/s take about half a second.
  server.AddFile("/small", Pattern(20000));
  Behaviour trickle;
  trickle.nTrickleBytesPerSec = 40000;
  server.SetBehaviour("/small", trickle);
  r = Fetch(server.Url("/small"));
  EXPECT_EQ(r.eCode, CURLE_OK);
  EXPECT_EQ(r.strBody, Pattern(20000));
  // The ideal time is 20000 / 40000 = 0.5 s. The lower bound leaves room for coarse pacing but
  // fails if the body is sent at once, and the upper one allows for a slow machine.
  EXPECT_GT(r.dSeconds, 0.35);
  EXPECT_LT(r.dSeconds, 3.0);

  // A default behaviour covers paths without their own.
  server.ClearBehaviours();
  Behaviour gone;
  gone.nStatus = 404;
  server.SetDefaultBehaviour(gone);
  EXPECT_EQ(Fetch(server.Url("/f")).nStatus, 404);
  // Must drop the default behaviour as well as those set per path, or the next request would still
  // get 404.
  server.ClearBehaviours();
  EXPECT_EQ(Fetch(server.Url("/f")).nStatus, 200);
}

TEST(Rig, StopEndsStalledResponsesAndRestartKeepsPort) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFile("/f", "x");
  Behaviour stall;
  // Far longer than the 3 seconds allowed below, so the test passes only if Stop() interrupts the
  // pause.
  stall.nStallMs = 60000;
  server.SetBehaviour("/f", stall);
  const int port = server.Port();
  // The result is ignored, since only the end of the call matters. The thread uses server by
  // reference and has to be joined before the test returns. The loop below waits until the request
  // is recorded, so that Stop() meets a response in progress.
  std::thread client([&] { Fetch(server.Url("/f"), {}, "", "", 30000); });
  while (server.RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto t0 = std::chrono::steady_clock::now();
  server.Stop();
  client.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3.0);
  EXPECT_FALSE(server.IsRunning());
  EXPECT_EQ(Fetch(server.Url("/f")).eCode, CURLE_COULDNT_CONNECT);

  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Port(), port);
  // The stall would otherwise outlast Fetch's 5 second limit. The file is not added again, so the
  // next check also shows that content survives a restart.
  server.ClearBehaviours();
  EXPECT_EQ(Fetch(server.Url("/f")).strBody, "x");

  // An idle keep-alive connection held by a client does not hold up Stop().
  CURL* curl = curl_easy_init();
  std::string body;
  // libcurl copies the URL, so the temporary string may go away after this statement.
  curl_easy_setopt(curl, CURLOPT_URL, server.Url("/f").c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Fetch is not used here because its cleanup would close the connection. This handle stays open,
  // keeping the connection idle in its pool while Stop() is timed.
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  t0 = std::chrono::steady_clock::now();
  server.Stop();
  // Well below the keep-alive timeout (5 s) that httplib alone would wait for.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
  curl_easy_cleanup(curl);
}

TEST(Rig, RefusedPortRefusesAndHangingPortHangs) {
  CRefusedPort refused;
  ASSERT_GT(refused.Port(), 0);
  EXPECT_EQ(Fetch(refused.Url("/")).eCode, CURLE_COULDNT_CONNECT);

  CHangingPort hanging;
  ASSERT_GT(hanging.Port(), 0);
  // The second round shows that an abandoned attempt does not free a place in the queue for the
  // next one.
  for (int i = 0; i < 2; ++i) {
    Reply r = Fetch(hanging.Url("/"), {}, "", "", 400);
    EXPECT_EQ(r.eCode, CURLE_OPERATION_TIMEDOUT);
    // Time must really have passed: an attempt that fails at once would also be an error, but not
    // a hang.
    EXPECT_GT(r.dSeconds, 0.35);
  }
}

TEST(Rig, HttpsVerifiesAgainstTheTestCa) {
  const CTestPki& pki = CTestPki::Shared();
  ASSERT_TRUE(pki.Ok());
  // Each failing row departs from the successful first one in a single point (the trusted CA, the
  // host name or the validity period), so a failure can be put down to that point.
  struct Case {
    ECertKind eCert;
    const char* host;
    bool bRightCa;
    bool bSuccess;
  } cases[] = {
      {ECertKind::kValid, "127.0.0.1", true, true},
      {ECertKind::kValid, "127.0.0.1", false, false},
      {ECertKind::kWrongHost, "127.0.0.1", true, false},
      {ECertKind::kExpired, "127.0.0.1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " cert " + std::to_string(static_cast<int>(c.eCert)));
    ServerOptions options;
    options.bTls = true;
    options.eCert = c.eCert;
    // The certificate is chosen at construction, so each row needs a server of its own.
    CHttpTestServer server(options);
    ASSERT_TRUE(server.IsRunning());
    server.AddFile("/s", "secret");
    // Fetch keeps libcurl's default peer and host verification and only replaces the CA file, so
    // trust hangs on the file chosen here.
    Reply r =
        Fetch(server.UrlWithHost(c.host, "/s"), {}, c.bRightCa ? pki.CaFile() : pki.OtherCaFile());
    if (c.bSuccess) {
      EXPECT_EQ(r.eCode, CURLE_OK);
      EXPECT_EQ(r.strBody, "secret");
    } else {
      // Accepts any error, but no content may have arrived: verification has to fail before the
      // request is answered.
      EXPECT_NE(r.eCode, CURLE_OK);
      EXPECT_TRUE(r.strBody.empty());
    }
  }
}

TEST(Rig, SocksProxyTunnelsAndLogs) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFile("/p", "via proxy");
  CSocksProxy proxy;
  ASSERT_TRUE(proxy.IsRunning()) << proxy.Log();
  EXPECT_EQ(proxy.ProxyUrl(), "socks5h://127.0.0.1:" + std::to_string(proxy.Port()));

  Reply r = Fetch(server.Url("/p"), {}, "", proxy.ProxyUrl());
  ASSERT_EQ(r.eCode, CURLE_OK);
  EXPECT_EQ(r.strBody, "via proxy");
  // The proxy, not the client, reached the origin.
  EXPECT_TRUE(proxy.SawConnectTo("127.0.0.1:" + std::to_string(server.Port()))) << proxy.Log();
  // Also shows that the probes made while the proxy starts are not counted as tunnelled
  // connections.
  EXPECT_EQ(proxy.ConnectCount(), 1u);

  proxy.Stop();
  EXPECT_FALSE(proxy.IsRunning());
  EXPECT_NE(Fetch(server.Url("/p"), {}, "", proxy.ProxyUrl()).eCode, CURLE_OK);
  // Still the one request from before the stop, so the failed Fetch did not reach the server by a
  // direct route.
  EXPECT_EQ(server.RequestCount("/p"), 1u);
}
