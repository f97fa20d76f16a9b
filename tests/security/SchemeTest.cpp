// No scheme but http and https is ever spoken, neither when a caller names it nor when a server
// redirects to it: file, ftp, gopher, dict, telnet, ldap, smb, scp and friends are refused before
// anything is read or sent. A canary listener on loopback proves that no refused URL connected
// anywhere, and the files a file: URL names never reach an answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackListener.h"
#include "SecuritySupport.h"
#include "rig/HttpTestServer.h"

namespace nivextest {
namespace {

// URLs of other schemes, each aimed at the canary's port where it names one.
std::vector<std::string> ForeignUrls(int port) {
  const std::string p = std::to_string(port);
  return {
      "file:///etc/passwd",
      "FILE:///etc/passwd",
      "file://localhost/etc/passwd",
      "ftp://127.0.0.1:" + p + "/x",
      "FTP://127.0.0.1:" + p + "/x",
      "ftps://127.0.0.1:" + p + "/x",
      "gopher://127.0.0.1:" + p + "/x",
      "dict://127.0.0.1:" + p + "/d:x",
      "telnet://127.0.0.1:" + p,
      "ldap://127.0.0.1:" + p + "/",
      "smb://127.0.0.1:" + p + "/x",
      "scp://127.0.0.1:" + p + "/x",
      "sftp://127.0.0.1:" + p + "/x",
      "tftp://127.0.0.1:" + p + "/x",
      "imap://127.0.0.1:" + p + "/",
      "mqtt://127.0.0.1:" + p + "/t",
      "rtsp://127.0.0.1:" + p + "/",
      "ws://127.0.0.1:" + p + "/",
  };
}

// What a caller may pass that is no http or https URL at all (as a redirect target these would
// be relative references, which stay on http).
std::vector<std::string> DirectOnlyUrls(int port) {
  const std::string p = std::to_string(port);
  return {"127.0.0.1:" + p + "/no-scheme", "//127.0.0.1:" + p + "/x",
          " http://127.0.0.1:" + p + "/x", "\thttp://127.0.0.1:" + p + "/x"};
}

std::vector<std::string> AllRefusedUrls(int port) {
  std::vector<std::string> all = ForeignUrls(port);
  for (const std::string& url : DirectOnlyUrls(port)) all.push_back(url);
  return all;
}

class SchemeTest : public SecurityTest {};

TEST_F(SchemeTest, EngineRefusesEveryOtherScheme) {
  CCanaryListener canary;
  ASSERT_GT(canary.Port(), 0);
  vek::CHttpUtil engine;
  for (const std::string& url : AllRefusedUrls(canary.Port())) {
    SCOPED_TRACE(url);
    vek::HttpUtilInfo info;
    info.strUrl = url;
    info.nTimeout = 2000;
    info.strFilePath = m_files.File("out.bin");
    EXPECT_FALSE(engine.Get(info));
    EXPECT_EQ(info.nHttpCode, 0);
    EXPECT_EQ(info.strResponse.find("root:"), std::string::npos);
    EXPECT_FALSE(engine.HttpGetToFile(info));
    EXPECT_FALSE(engine.HttpRangeGetToFile(info));
    EXPECT_FALSE(engine.HttpResumableGetToFile(info));
    info.strPostData = "x";
    EXPECT_FALSE(engine.Post(info));
  }
  EXPECT_EQ(canary.Connections(), 0u);
  EXPECT_EQ(ListDir(m_files.Path()), std::vector<std::string>{});
}

TEST_F(SchemeTest, HttpWorkRefusesEveryOtherScheme) {
  CCanaryListener canary;
  ASSERT_GT(canary.Port(), 0);
  // The failover rewrites the host of whatever it is given into the server domain (here the
  // canary): that must not turn a refused URL into one that connects.
  CGlobalDomainConfigTestPeer::Reset({"127.0.0.1:" + std::to_string(canary.Port())});
  m_pWork->DisableCheckDomaincfg();
  for (const std::string& url : AllRefusedUrls(canary.Port())) {
    SCOPED_TRACE(url);
    std::string out = "before";
    EXPECT_FALSE(m_pWork->DownLoadBuffer(url, out, 2000, false, true, false));
    EXPECT_FALSE(m_pWork->PostBuffer(url, "body", out, 2000, true, false));
    EXPECT_FALSE(m_pWork->DownLoadBuffer(url, out, 2000, false, false, false));
    EXPECT_FALSE(m_pWork->DownLoadNakedBuffer(url, out, 2000, true));
    EXPECT_EQ(out, "before");
    EXPECT_FALSE(m_pWork->DownLoadFile(url, m_files.File("out.bin"), 2000, false, false, false));
    HttpRequestInfo naked(url, 2000, false, false, false, m_files.File("naked.bin"));
    EXPECT_FALSE(m_pWork->DownLoadNakedFile(naked));
  }
  EXPECT_EQ(canary.Connections(), 0u);
  EXPECT_EQ(ListDir(m_files.Path()), std::vector<std::string>{});
}

TEST_F(SchemeTest, RedirectsToOtherSchemesAreNotFollowed) {
  CCanaryListener canary;
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  ASSERT_GT(canary.Port(), 0);
  server.AddFile("/ok.bin", "the right content");
  // Control: a redirect to http is followed, so a refusal below is the scheme's doing.
  server.AddRedirect("/to-http", server.Url("/ok.bin"));
  std::string out;
  ASSERT_TRUE(m_pWork->DownLoadBuffer(server.Url("/to-http"), out, 5000, false, false, false));
  EXPECT_EQ(out, "the right content");

  std::vector<std::string> targets = ForeignUrls(canary.Port());
  int n = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string path = "/r" + std::to_string(n++);
    server.AddRedirect(path, target);
    // And the same behind a first, harmless hop.
    server.AddRedirect(path + "-hop", server.Url(path), 301);
    for (const std::string& start : {path, path + "-hop"}) {
      out = "before";
      EXPECT_FALSE(m_pWork->DownLoadBuffer(server.Url(start), out, 5000, false, false, false));
      EXPECT_EQ(out, "before");
      EXPECT_FALSE(m_pWork->DownLoadNakedBuffer(server.Url(start), out, 5000, true));
      const std::string file = m_files.File("redirected.bin");
      EXPECT_FALSE(m_pWork->DownLoadFile(server.Url(start), file, 5000, false, false, false));
      HttpRequestInfo naked(server.Url(start), 5000, false, false, false, file);
      EXPECT_FALSE(m_pWork->DownLoadNakedFile(naked));
      HttpRequestInfo range(server.Url(start), 5000, false, false, false, file);
      EXPECT_FALSE(m_pWork->DownLoadRangeFile(range));
      HttpRequestInfo resumable(server.Url(start), 5000, false, false, false, file);
      EXPECT_FALSE(m_pWork->DownloadFileWithResumable(resumable));
      const std::string got = TempDir::Read(file);
      EXPECT_EQ(got.find("root:"), std::string::npos) << "a file: redirect was read";
      unlink(file.c_str());
    }
  }
  EXPECT_EQ(canary.Connections(), 0u);
}

}  // namespace
}  // namespace nivextest
