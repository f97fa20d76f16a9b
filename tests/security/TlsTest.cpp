// TLS is verified, always: a server whose certificate chains to another CA, names another host or
// has expired is refused, by the engine and by the HTTP work's HTTPS upgrade alike, and the
// refusal is not followed by a plain-text retry. The same server with a valid certificate and the
// right CA is the control that shows the refusals are the certificate's doing.
#include <string>

#include <gtest/gtest.h>

#include "SecuritySupport.h"
#include "rig/HttpTestServer.h"
#include "rig/TestPki.h"

namespace nivextest {
namespace {

struct TlsCase {
  const char* name;
  ECertKind eCert;
  bool bOtherCa;  // verify against an unrelated CA
  bool bOk;
};

const TlsCase kCases[] = {
    {"valid certificate, right CA", ECertKind::kValid, false, true},
    {"valid certificate, wrong CA", ECertKind::kValid, true, false},
    {"wrong host name", ECertKind::kWrongHost, false, false},
    {"expired", ECertKind::kExpired, false, false},
};

class TlsTest : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    ASSERT_TRUE(CTestPki::Shared().Ok());
  }
  void TearDown() override {
    CGlobalDomainConfig::GetInstance()->SetEnableHttps(false);
    SecurityTest::TearDown();
  }
};

TEST_F(TlsTest, EngineVerifiesTheServer) {
  vek::CHttpUtil engine;
  for (const TlsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.bTls = true;
    options.eCert = c.eCert;
    CHttpTestServer server(options);
    ASSERT_TRUE(server.IsRunning());
    server.AddFile("/secret.bin", "served only over verified TLS");
    const std::string ca = c.bOtherCa ? CTestPki::Shared().OtherCaFile() : CTestPki::Shared().CaFile();

    vek::HttpUtilInfo info;
    info.strUrl = server.Url("/secret.bin");
    info.strCertPath = ca;
    info.nTimeout = 5000;
    EXPECT_EQ(engine.Get(info), c.bOk);
    EXPECT_EQ(info.strResponse == "served only over verified TLS", c.bOk);
    info.strFilePath = m_files.File("secret.bin");
    EXPECT_EQ(engine.HttpGetToFile(info), c.bOk);
    EXPECT_EQ(engine.HttpRangeGetToFile(info), c.bOk);
    if (!c.bOk) {
      // The handshake failed before any request was sent.
      EXPECT_EQ(server.RequestCount(), 0u);
      EXPECT_EQ(info.nHttpCode, 0);
    }
    // Without a CA file the system store decides, which does not know the test CA.
    info.strCertPath.clear();
    EXPECT_FALSE(engine.Get(info));
  }
}

TEST_F(TlsTest, HttpsUpgradeVerifiesTheServer) {
  for (const TlsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.bTls = true;
    options.eCert = c.eCert;
    CHttpTestServer server(options);
    ASSERT_TRUE(server.IsRunning());
    server.AddFileWithMd5("/pkg.bin", "package content");
    CGlobalDomainConfigTestPeer::Reset({"127.0.0.1:" + std::to_string(server.Port())});
    CGlobalDomainConfig::GetInstance()->SetEnableHttps(true);
    ASSERT_TRUE(m_pWork->SetCertPath(c.bOtherCa ? CTestPki::Shared().OtherCaFile()
                                                : CTestPki::Shared().CaFile()));
    m_pWork->DisableCheckDomaincfg();

    // An http URL of the caller, upgraded to https and sent to the server domain.
    std::string out;
    EXPECT_EQ(m_pWork->DownLoadBuffer("http://caller.invalid/pkg.bin", out, 5000, true, true, true),
              c.bOk);
    EXPECT_EQ(out == "package content", c.bOk);
    const std::string file = m_files.File("pkg.bin");
    EXPECT_EQ(m_pWork->DownLoadFile("http://caller.invalid/pkg.bin", file, 5000, true, true, true),
              c.bOk);
    EXPECT_EQ(TempDir::Read(file) == "package content", c.bOk);
    std::string naked;
    EXPECT_EQ(m_pWork->DownLoadNakedBuffer(server.Url("/pkg.bin"), naked, 5000, false), c.bOk);
    if (!c.bOk) {
      EXPECT_EQ(server.RequestCount(), 0u) << "a request reached a server that failed TLS";
    }
    unlink(file.c_str());
  }
}

}  // namespace
}  // namespace nivextest
