// Log records made from hostile input stay one line each: URLs, header lines, server answers,
// configuration values and identity files that carry line breaks, terminal escapes and other
// control bytes. Every record's finished line holds no line break, and the log file holds
// exactly one line per record, each starting with the logger's own time stamp, so no input can
// forge a record of its own.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NivexInfo.h"
#include "SecuritySupport.h"
#include "common/NivexIdentity.h"
#include "http/RedirectInfoAnswer.h"
#include "rig/HttpTestServer.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

const char kForged[] = "2026-01-01 00:00:00.000 [4] [tid 1] HttpWork:1 FORGED";

class LogLineTest : public SecurityTest {};

TEST_F(LogLineTest, HostileInputNeverStartsALineOfItsOwn) {
  const std::string logFile = m_files.File("nivex.log");
  ASSERT_TRUE(vek::CLogMessage::GetInstance()->SetLogFile(logFile, vek::VEK_LOG_TRACE));
  const std::string breakers[] = {std::string("\r\n") + kForged, std::string("\n") + kForged,
                                  std::string("\r") + kForged, "\x1b[2J\x1b[31mred\x1b[0m",
                                  std::string("nul\0byte\x7f\x01", 10)};

  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFile("/ok.bin", "ok");
  CGlobalDomainConfigTestPeer::Reset({"127.0.0.1:" + std::to_string(server.Port())});

  for (const std::string& bad : breakers) {
    std::string out;
    // A URL, through every operation that logs it.
    m_pWork->DownLoadBuffer("http://caller.invalid/a" + bad, out, 2000, false, true, false);
    m_pWork->DownLoadNakedBuffer(server.Url("/a" + bad), out, 2000, true);
    m_pWork->PostBuffer("http://caller.invalid/p" + bad, "body", out, 2000, true, false);
    m_pWork->DownLoadFile(server.Url("/ok.bin"), m_files.File("d" + bad + "/f"), 2000, false, false,
                          false);
    // A header line of the caller, which the engine refuses.
    m_pWork->DownLoadFileWithHeader(server.Url("/ok.bin"), m_files.File("h.bin"),
                                    {"X-Test: a" + bad}, 2000, false, false);
    // A redirect-info answer, and paths in it.
    CHttpWork::ProxyResponseInfo info;
    nivex::ReadRedirectInfoAnswer("not json" + bad, "http://h/a/f.bin", "a/f.bin", "proxy", info);
    nivex::ReadRedirectInfoAnswer("{\"code\":1,\"redirectPath\":\"x" + bad.substr(0, 2) +
                                      "\",\"proxyPath\":\"..\\u000aFORGED\"}",
                                  "http://h/a/f.bin", "a/f.bin", "proxy", info);
    // domaincfg.ini values (one line each by the format, but control bytes inside a line).
    const std::string cfg =
        m_files.Write("domaincfg.ini",
                      "https_enable=false\nsock5_proxy_host=p" + bad.substr(bad.size() - 4) + "\n");
    CGlobalDomainConfig::GetInstance()->ParseConfig(cfg);
  }
  // An identity file whose UUID holds a line break: it must not become a header of its own.
  // The reader refuses it, so the request goes out without an identity header.
  std::string text;
  ASSERT_TRUE(nivex::EncryptUuidText("abc\r\nX-Forged: 1##16", text));
  m_root.Write("globalcfg/ui_ud", text);
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
  HttpRequestInfo r(server.Url("/ok.bin"), 2000, false, false, false, "");
  EXPECT_TRUE(m_pWork->DownLoadBuffer(r));
  for (const RecordedRequest& req : server.Requests()) {
    EXPECT_FALSE(req.HasHeader("X-Forged")) << "a header was injected through the identity file";
  }
  vek::CLogMessage::GetInstance()->SetLogFile("", vek::VEK_LOG_TRACE);

  const std::vector<std::string> lines = m_log.Lines();
  ASSERT_GT(lines.size(), 20u) << "control: the hostile inputs were logged";
  bool sawEscaped = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    sawEscaped = sawEscaped || line.find("\\nFORGED") != std::string::npos ||
                 line.find("\\r\\n2026") != std::string::npos;
  }
  EXPECT_TRUE(sawEscaped) << "control: a line break of the input was logged, escaped";

  // The file: one line per record, every one the logger's own.
  const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[\\d\\] ");
  std::istringstream file(TempDir::Read(logFile));
  std::string line;
  size_t count = 0;
  while (std::getline(file, line)) {
    ++count;
    EXPECT_TRUE(std::regex_search(line, stamp)) << "a line not made by the logger: " << line;
    EXPECT_NE(line.rfind("2026-01-01 00:00:00.000", 0), 0u) << "a forged line: " << line;
  }
  EXPECT_EQ(count, lines.size());
}

}  // namespace
}  // namespace nivextest
