// The identity key, the identity file's content and the host UUID never reach a log: not the
// records a sink sees, not the log file, not standard error. The library is driven through
// everything that touches them: reading a good file and files that fail in each way, writing
// one, and requests that carry the identity header (succeeding, failing on the server, and the
// redirect-info query whose body holds the UUID), with every level switched on.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NivexInfo.h"
#include "SecuritySupport.h"
#include "common/NivexIdentity.h"
#include "nivex/DeploymentSettings.h"
#include "rig/HttpTestServer.h"
#include "vek/AlgorithmUtil.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

// Standard error into a file while the object lives.
class CStderrToFile {
 public:
  explicit CStderrToFile(const std::string& path) {
    std::fflush(stderr);
    m_nSaved = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
  }
  ~CStderrToFile() {
    std::fflush(stderr);
    if (m_nSaved >= 0) {
      dup2(m_nSaved, 2);
      close(m_nSaved);
    }
  }

 private:
  int m_nSaved = -1;
};

class SecretLogTest : public SecurityTest {};

TEST_F(SecretLogTest, KeyFileContentAndUuidAreNeverLogged) {
  const std::string uuid = "5f2b9c1e-8d4a-4e7b-9a3c-2d1e0f6b7a89";
  const std::string key = nivex::deployment::kIdentityKey;
  const std::string logFile = m_files.File("nivex.log");
  const std::string errFile = m_files.File("stderr.txt");
  std::vector<std::string> fileTexts;
  {
    CStderrToFile redirect(errFile);
    ASSERT_TRUE(vek::CLogMessage::GetInstance()->SetLogFile(logFile, vek::VEK_LOG_TRACE));
    const int stderrLevel = vek::CLogMessage::GetInstance()->GetStderrLevel();
    vek::CLogMessage::GetInstance()->SetStderrLevel(vek::VEK_LOG_TRACE);

    // Writing and reading a good file.
    ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(uuid));
    const std::string uuidFile = m_root.Path() + "/globalcfg/ui_ud";
    fileTexts.push_back(TempDir::Read(uuidFile));
    EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), uuid);

    // Requests that carry the identity header, with the server answering and refusing, and the
    // redirect-info query, whose body holds the UUID.
    CHttpTestServer server;
    ASSERT_TRUE(server.IsRunning());
    server.AddFileWithMd5("/ok.bin", "content");
    Behaviour refuse;
    refuse.nStatus = 500;
    refuse.strStatusBody = "no";
    server.SetBehaviour("/bad.bin", refuse);
    server.OnPost("/file_policy/file", [](const RecordedRequest&) {
      RigResponse r;
      r.strBody = "{\"code\":7}";
      return r;
    });
    CGlobalDomainConfigTestPeer::Reset({"127.0.0.1:" + std::to_string(server.Port())});
    std::string out;
    EXPECT_TRUE(
        m_pWork->DownLoadBuffer("http://caller.invalid/ok.bin", out, 5000, true, true, false));
    EXPECT_FALSE(
        m_pWork->DownLoadBuffer("http://caller.invalid/bad.bin", out, 5000, true, true, false));
    EXPECT_FALSE(
        m_pWork->PostBuffer("http://caller.invalid/bad.bin", "body", out, 5000, true, false));
    HttpRequestInfo routed("http://caller.invalid/ok.bin", 5000, true, false, false, "");
    routed.bUseCacheProxy = true;
    EXPECT_TRUE(m_pWork->DownLoadBuffer(routed));
    ASSERT_FALSE(server.RequestsTo("/ok.bin").empty());
    EXPECT_EQ(server.RequestsTo("/ok.bin")[0].Header("x-nivex-uuid"), uuid) << "control";
    const auto queries = server.RequestsTo("/file_policy/file");
    ASSERT_FALSE(queries.empty()) << "control: the redirect-info query was sent";
    EXPECT_NE(queries[0].strBody.find(uuid), std::string::npos);
    EXPECT_TRUE(m_log.Contains("request redirect info fail for ")) << "control";

    // Files that fail in every way the reader knows: tampered, another key, a wrong length
    // piece, three pieces, not base64, empty.
    std::string tampered = fileTexts[0];
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    std::string otherKeyCipher;
    ASSERT_TRUE(vek::CAlgorithmUtil::xxAesEncrypt(std::string("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFF"),
                                                  uuid + "##36", otherKeyCipher));
    std::string wrongLength, threePieces;
    ASSERT_TRUE(nivex::EncryptUuidText(uuid + "##35", wrongLength));
    ASSERT_TRUE(nivex::EncryptUuidText(uuid + "##36##36", threePieces));
    const std::vector<std::string> bad = {
        tampered,       vek::CAlgorithmUtil::toBase64(otherKeyCipher),
        wrongLength,    threePieces,
        "*not base64*", ""};
    for (const std::string& text : bad) {
      ASSERT_TRUE(vek::CFileUtil::WriteNewFile(uuidFile, text, false));
      fileTexts.push_back(text);
      EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
    }
    EXPECT_TRUE(m_log.Contains("Decrypt ui_ud file error, ")) << "control: the failures logged";

    vek::CLogMessage::GetInstance()->SetStderrLevel(stderrLevel);
    vek::CLogMessage::GetInstance()->SetLogFile("", vek::VEK_LOG_TRACE);
  }

  // Every place a secret could show, and every piece of it long enough to mean something.
  std::vector<std::string> sinks;
  for (const std::string& line : m_log.Lines()) sinks.push_back(line);
  sinks.push_back(TempDir::Read(logFile));
  sinks.push_back(TempDir::Read(errFile));
  ASSERT_GT(sinks[sinks.size() - 2].size(), 0u) << "the log file got nothing";
  ASSERT_GT(sinks.back().size(), 0u) << "standard error got nothing";
  std::vector<std::string> secrets = {key,  key.substr(0, 16),  key.substr(16),
                                      uuid, uuid.substr(0, 13), uuid.substr(23)};
  for (const std::string& text : fileTexts) {
    for (size_t i = 0; i + 16 <= text.size(); i += 8) secrets.push_back(text.substr(i, 16));
  }
  for (const std::string& sink : sinks) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(sink.find(secret), std::string::npos) << "\"" << secret << "\" was logged";
    }
  }
}

}  // namespace
}  // namespace nivextest
