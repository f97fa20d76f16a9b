// TLS is verified, always: a server whose certificate chains to another CA (or to none the system
// store knows), names another host or has expired is refused, by the engine (into memory and into
// files, leaving no file behind) and by the HTTP work's HTTPS upgrade alike, and the refusal is
// not followed by a plain-text retry. The same server with a valid certificate and the right CA
// is the control that shows the refusals are the certificate's doing. The one home of the TLS
// rules: the engine's tests (tests/vekHttp) lean on them.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "SecuritySupport.h"
#include "rig/HttpTestServer.h"
#include "rig/TestPki.h"

namespace nivextest {
namespace {

// The CA file a case verifies against.
enum class ECa { kRight, kOther, kSystemStore };

struct TlsCase {
  const char* name;
  ECertKind eCert;
  ECa eCa;
  bool bOk;
};

const TlsCase kCases[] = {
    {"valid certificate, right CA", ECertKind::kValid, ECa::kRight, true},
    {"valid certificate, wrong CA", ECertKind::kValid, ECa::kOther, false},
    // The system store does not know the test CA: verification is not switched off.
    {"valid certificate, system store", ECertKind::kValid, ECa::kSystemStore, false},
    {"wrong host name", ECertKind::kWrongHost, ECa::kRight, false},
    {"expired", ECertKind::kExpired, ECa::kRight, false},
};

std::string CaFile(ECa ca) {
  switch (ca) {
    case ECa::kRight:
      return CTestPki::Shared().CaFile();
    case ECa::kOther:
      return CTestPki::Shared().OtherCaFile();
    case ECa::kSystemStore:
      break;
  }
  return std::string();
}

class TlsTest : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    ASSERT_TRUE(CTestPki::Shared().Ok());
  }
  void TearDown() override {
    CGlobalDomainConfig::GetInstance()->SetEnableHttps(false);
    CGlobalDomainConfig::GetInstance()->SetDisableCert(false);
    SecurityTest::TearDown();
  }

  // A TLS server of the case's certificate, serving /secret.bin.
  static std::unique_ptr<CHttpTestServer> SecureServer(const TlsCase& c) {
    ServerOptions options;
    options.bTls = true;
    options.eCert = c.eCert;
    auto server = std::make_unique<CHttpTestServer>(options);
    server->AddFile("/secret.bin", kSecret);
    return server;
  }

  // A record for the server's file, verified against the case's CA file; file: where a download
  // into a file goes.
  static vek::HttpUtilInfo Record(const CHttpTestServer& server, const TlsCase& c,
                                  const std::string& file = "") {
    vek::HttpUtilInfo info;
    info.strUrl = server.Url("/secret.bin");
    info.strCertPath = CaFile(c.eCa);
    info.strFilePath = file;
    info.nConnectTimeout = 2000;
    info.nTimeout = 5000;
    return info;
  }

  // A refused handshake: nothing was sent, no HTTP status, libcurl's verification failure.
  static void ExpectRefusedBeforeAnyRequest(const vek::HttpUtilInfo& info,
                                            const CHttpTestServer& server) {
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(info.nHttpCode, 0);
    EXPECT_EQ(info.nCurlCode, 60);  // CURLE_PEER_FAILED_VERIFICATION
  }

  static constexpr const char* kSecret = "served only over verified TLS";
};

TEST_F(TlsTest, EngineVerifiesTheServer) {
  vek::CHttpUtil engine;
  for (const TlsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CHttpTestServer> server = SecureServer(c);
    ASSERT_TRUE(server->IsRunning());
    vek::HttpUtilInfo info = Record(*server, c);
    EXPECT_EQ(engine.Get(info), c.bOk);
    EXPECT_EQ(info.strResponse, c.bOk ? kSecret : "");
    if (!c.bOk) ExpectRefusedBeforeAnyRequest(info, *server);
    // Without a CA file the system store decides, which does not know the test CA.
    info.strCertPath.clear();
    EXPECT_FALSE(engine.Get(info));
  }
}

TEST_F(TlsTest, EngineVerifiesTheServerForFiles) {
  vek::CHttpUtil engine;
  for (const TlsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CHttpTestServer> server = SecureServer(c);
    ASSERT_TRUE(server->IsRunning());
    TempDir dir;
    vek::HttpUtilInfo info = Record(*server, c, dir.File("secret.bin"));
    EXPECT_EQ(engine.HttpGetToFile(info), c.bOk);
    EXPECT_EQ(c.bOk, TempDir::Read(info.strFilePath) == kSecret);
    if (!c.bOk) ExpectRefusedBeforeAnyRequest(info, *server);
    EXPECT_EQ(engine.HttpRangeGetToFile(info), c.bOk);
    if (c.bOk) {
      EXPECT_EQ(TempDir::Read(info.strFilePath), kSecret);
      std::filesystem::remove(info.strFilePath);
    } else {
      ExpectRefusedBeforeAnyRequest(info, *server);
    }
    // A refused download leaves nothing behind, not even a staging file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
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
    // The HTTP work gives the engine no CA file when the certificate is switched off: the system
    // store decides then.
    CGlobalDomainConfig::GetInstance()->SetDisableCert(c.eCa == ECa::kSystemStore);
    if (c.eCa != ECa::kSystemStore) {
      ASSERT_TRUE(m_pWork->SetCertPath(CaFile(c.eCa)));
    }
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
