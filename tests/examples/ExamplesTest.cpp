// The example programs of docs/getting-started.md, run as a reader runs them: built programs
// against real servers of the rig on 127.0.0.1, with their output, their files and the requests
// the servers received checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "rig/HttpTestServer.h"
#include "rig/TestPki.h"
#include "support/Pattern.h"
#include "support/ProgramRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

const std::string kPath = "/pkg/agent.bin";

ProgramResult RunExample(const std::string& name, const std::vector<std::string>& args,
                         int timeoutSeconds = 60) {
  std::vector<std::string> argv = {std::string(NIVEX_EXAMPLES_DIR) + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, timeoutSeconds);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// What a failed run printed, for the assertion messages.
std::string Shown(const ProgramResult& r) {
  return "status " + std::to_string(r.nStatus) + "\n--- stdout\n" + r.strOut + "--- stderr\n" +
         r.strErr;
}

class ExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.IsRunning());
    m_server.AddFileWithMd5(kPath, m_payload);
  }

  // ROOT/globalcfg/domaincfg.ini with these lines.
  void WriteDomaincfg(const std::string& lines) {
    m_dir.Write("root/globalcfg/domaincfg.ini", lines);
  }
  std::string Host(const CHttpTestServer& server) const {
    return "127.0.0.1:" + std::to_string(server.Port());
  }

  TempDir m_dir;
  std::string m_root = m_dir.File("root");
  std::string m_payload = Pattern(300 * 1024, 7);
  std::string m_md5 = CHttpTestServer::Md5Hex(m_payload);
  CHttpTestServer m_server;
};

TEST_F(ExamplesTest, FirstDownloadSavesTheVerifiedFile) {
  const std::string file = m_dir.File("out/agent.bin");
  ProgramResult r = RunExample("first_download", {m_root, m_server.Url(kPath), file});
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  EXPECT_NE(r.strOut.find("MD5 " + m_md5 + " verified"), std::string::npos) << r.strOut;
  EXPECT_NE(r.strOut.find("from " + m_server.Url(kPath) + " (HTTP 200)"), std::string::npos);
  EXPECT_EQ(TempDir::Read(file), m_payload);
  EXPECT_EQ(m_server.RequestCount(kPath), 1u);
  EXPECT_EQ(m_server.RequestCount(kPath + ".md5"), 1u);
}

TEST_F(ExamplesTest, FirstDownloadWithoutCompanionWritesNothingAndSaysWhy) {
  m_server.RemoveFile(kPath + ".md5");
  const std::string file = m_dir.File("out/agent.bin");
  ProgramResult r = RunExample("first_download", {m_root, m_server.Url(kPath), file});
  EXPECT_EQ(r.nStatus, 1) << Shown(r);
  // The content came (HTTP 200); its companion did not.
  EXPECT_NE(r.strOut.find("download failed: HTTP 200, curl code 0"), std::string::npos) << r.strOut;
  EXPECT_NE(r.strErr.find("download md5 file fail for " + m_server.Url(kPath) + ".md5"),
            std::string::npos)
      << r.strErr;
  EXPECT_FALSE(Exists(file));
}

TEST_F(ExamplesTest, DomaincfgDownloadUsesTheServersOfTheFile) {
  WriteDomaincfg("https_enable=false\ndisable_default_domain=true\nupdate_srv_domain=" +
                 Host(m_server) + "\n");
  const std::string file = m_dir.File("out/agent.bin");
  // The URL's host is replaced by the file's server.
  ProgramResult r =
      RunExample("domaincfg_download", {m_root, "http://updates.example" + kPath, file});
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  EXPECT_NE(r.strOut.find(m_root + "/globalcfg/domaincfg.ini: read"), std::string::npos);
  EXPECT_NE(r.strOut.find("servers, in the order tried: " + Host(m_server) + "\n"),
            std::string::npos)
      << r.strOut;
  EXPECT_NE(r.strOut.find("HTTPS upgrade: off"), std::string::npos);
  EXPECT_NE(r.strOut.find("verified and saved: " + file), std::string::npos);
  EXPECT_EQ(TempDir::Read(file), m_payload);
}

// Without domaincfg.ini the built-in placeholders are the servers: none of them resolves, which
// is what README's first example met before it set a server.
TEST_F(ExamplesTest, DomaincfgDownloadWithoutTheFileTriesThePlaceholders) {
  const std::string file = m_dir.File("out/agent.bin");
  ProgramResult r = RunExample("domaincfg_download", {m_root, m_server.Url(kPath), file});
  EXPECT_EQ(r.nStatus, 1) << Shown(r);
  EXPECT_NE(r.strOut.find("domaincfg.ini: missing or unreadable"), std::string::npos);
  EXPECT_NE(r.strOut.find(".invalid"), std::string::npos) << r.strOut;
  EXPECT_TRUE(
      std::regex_search(r.strErr, std::regex("http request fail : https://[^ ]+\\.invalid"
                                             "/pkg/agent.bin , http code : 0, curl ret : 6")))
      << r.strErr;
  EXPECT_EQ(m_server.RequestCount(), 0u);
  EXPECT_FALSE(Exists(file));
}

// HTTPS with one's own CA as ROOT/globalcfg/nivex.crt, and the ways it goes wrong that
// docs/troubleshooting.md lists.
TEST_F(ExamplesTest, DomaincfgDownloadOverHttpsChecksTheServerAgainstNivexCrt) {
  ServerOptions tls;
  tls.bTls = true;
  CHttpTestServer secure(tls);
  ASSERT_TRUE(secure.IsRunning());
  secure.AddFileWithMd5(kPath, m_payload);
  struct Case {
    const char* name;
    std::string strCa;  // copied to nivex.crt; empty: none
    const CHttpTestServer* pServer;
    int nStatus;
    std::string strExpect;  // in stdout on success, in stderr on failure
  } cases[] = {
      {"own CA", CTestPki::Shared().CaFile(), &secure, 0, "verified and saved"},
      {"no nivex.crt", "", &secure, 1, "curl ret : 77"},
      {"another CA", CTestPki::Shared().OtherCaFile(), &secure, 1, "curl ret : 60"},
      {"a plain HTTP server", CTestPki::Shared().CaFile(), &m_server, 1, "curl ret : 35"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.File("root");
    dir.Write("root/globalcfg/domaincfg.ini",
              "https_enable=true\ndisable_default_domain=true\nupdate_srv_domain=" +
                  Host(*c.pServer) + "\n");
    if (!c.strCa.empty()) dir.Write("root/globalcfg/nivex.crt", TempDir::Read(c.strCa));
    // An http:// URL: the upgrade changes the scheme and keeps the port.
    const std::string url = "http://127.0.0.1:" + std::to_string(c.pServer->Port()) + kPath;
    ProgramResult r = RunExample("domaincfg_download", {root, url, dir.File("agent.bin")});
    EXPECT_EQ(r.nStatus, c.nStatus) << Shown(r);
    EXPECT_NE(r.strOut.find("CA file: " + root + "/globalcfg/nivex.crt"), std::string::npos);
    EXPECT_NE((c.nStatus == 0 ? r.strOut : r.strErr).find(c.strExpect), std::string::npos)
        << Shown(r);
    EXPECT_EQ(Exists(dir.File("agent.bin")), c.nStatus == 0);
  }
}

TEST_F(ExamplesTest, FailoverPassesDeadAndLyingServersThenRemembersTheGoodOne) {
  CRefusedPort dead;
  CHttpTestServer lying;
  ASSERT_TRUE(lying.IsRunning());
  lying.AddFileWithMd5(kPath, m_payload, /*bCorrectMd5*/ false);
  const std::string deadHost = "127.0.0.1:" + std::to_string(dead.Port());
  ProgramResult r = RunExample("failover", {m_root, "http://updates.example" + kPath, deadHost,
                                            Host(lying), Host(m_server)});
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  const std::string expected =
      "round 1, remembered server: none\n"
      "  attempt on " +
      deadHost +
      " failed, no complete answer (HTTP 0, curl code 7)\n"
      "  attempt on " +
      Host(lying) +
      " failed, content that failed its MD5 check (HTTP 200, "
      "curl code 0)\n"
      "  delivered by " +
      m_server.Url(kPath) + " after 2 failed attempts: 307200 bytes, MD5 " + m_md5 +
      "\n"
      "round 2, remembered server: " +
      Host(m_server) +
      "\n"
      "  delivered by " +
      m_server.Url(kPath) + " after 0 failed attempts: 307200 bytes, MD5 " + m_md5 +
      "\n"
      "failed requests: 0\n";
  EXPECT_EQ(r.strOut, expected);
  EXPECT_EQ(lying.RequestCount(kPath), 1u);  // the second round went to the good server alone
  EXPECT_EQ(m_server.RequestCount(kPath), 2u);
}

TEST_F(ExamplesTest, DownloadKindsEachSaveTheVerifiedFile) {
  const std::string dir = m_dir.File("out");
  ProgramResult r = RunExample("download_kinds", {m_root, m_server.Url(kPath), dir});
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  const std::string verified = "curl code 0, MD5 " + m_md5 + "\n";
  for (const std::string& line : std::vector<std::string>{
           "DownLoadFile              ok     307200 bytes\n",
           "DownLoadFileWithErrCode   ok     307200 bytes, HTTP 200\n",
           "DownLoadFileWithHeader    ok     307200 bytes\n",
           "DownLoadFileWithErrCode   ok     307200 bytes, HTTP 200, " + verified,
           "DownLoadRangeFile         ok     307200 bytes, HTTP 206, " + verified,
           "DownLoadFileWithMaxSpeed  ok     307200 bytes, HTTP 200, " + verified,
       }) {
    EXPECT_NE(r.strOut.find(line), std::string::npos) << line << "in:\n" << r.strOut;
  }
  for (const char* name : {"DownLoadFile", "DownLoadFileWithErrCode", "DownLoadFileWithHeader",
                           "record", "DownLoadRangeFile", "DownLoadFileWithMaxSpeed"}) {
    EXPECT_EQ(TempDir::Read(dir + "/" + name + ".bin"), m_payload) << name;
  }
  size_t withHeader = 0;
  for (const RecordedRequest& request : m_server.RequestsTo(kPath)) {
    withHeader += request.Header("X-Example") == "kinds";
  }
  EXPECT_EQ(withHeader, 1u);
}

TEST_F(ExamplesTest, ResumeDownloadContinuesAfterAnInterruption) {
  Behaviour cut;
  cut.nCloseAfterBytes = 100000;
  cut.nTimes = 1;
  m_server.SetBehaviour(kPath, cut);
  const std::string file = m_dir.File("out/agent.bin");
  ProgramResult r = RunExample("resume_download", {m_root, m_server.Url(kPath), file});
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  std::smatch first;
  ASSERT_TRUE(std::regex_search(r.strOut, first,
                                std::regex("call 1: 0 bytes before, ([0-9]+) after: interrupted")))
      << r.strOut;
  const std::string kept = first[1];
  EXPECT_GT(std::stoll(kept), 0);
  EXPECT_NE(r.strOut.find("call 2: " + kept + " bytes before, 307200 after: complete (HTTP 206"),
            std::string::npos)
      << r.strOut;
  EXPECT_NE(r.strOut.find("MD5 " + m_md5 + " verified"), std::string::npos);
  EXPECT_EQ(TempDir::Read(file), m_payload);
  auto requests = m_server.RequestsTo(kPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=" + kept + "-");
}

// The page's way to see it without a server that fails: the first bytes copied by hand.
TEST_F(ExamplesTest, ResumeDownloadContinuesACopiedPrefix) {
  const std::string file = m_dir.Write("out/agent.bin", m_payload.substr(0, 100000));
  ProgramResult r = RunExample("resume_download", {m_root, m_server.Url(kPath), file});
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  EXPECT_NE(r.strOut.find("call 1: 100000 bytes before, 307200 after: complete (HTTP 206"),
            std::string::npos)
      << r.strOut;
  EXPECT_EQ(TempDir::Read(file), m_payload);
  ASSERT_EQ(m_server.RequestCount(kPath), 1u);
  EXPECT_EQ(m_server.RequestsTo(kPath)[0].Header("Range"), "bytes=100000-");
}

// A 416: a partial file that is the whole file is the download; one that the server cannot
// continue (longer than its file) fails its check and is replaced by the whole file, in the same
// call.
TEST_F(ExamplesTest, ResumeDownloadAfterA416) {
  struct Case {
    const char* name;
    std::string strPartial;
    std::string strExpect;
    std::vector<std::string> vecRanges;  // the Range header of each request, "" for none
  } cases[] = {
      {"complete",
       m_payload,
       "call 1: 307200 bytes before, 307200 after: complete (HTTP 416, curl code 0)\n",
       {"bytes=307200-"}},
      {"longer than the server's file",
       m_payload + std::string(1000, 'x'),
       "call 1: 308200 bytes before, 307200 after: complete (HTTP 200, curl code 0)\n",
       {"bytes=308200-", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.ClearRequests();
    TempDir dir;
    const std::string file = dir.Write("agent.bin", c.strPartial);
    ProgramResult r = RunExample("resume_download", {m_root, m_server.Url(kPath), file});
    ASSERT_EQ(r.nStatus, 0) << Shown(r);
    EXPECT_NE(r.strOut.find(c.strExpect + "MD5 " + m_md5 + " verified\n"), std::string::npos)
        << r.strOut;
    EXPECT_EQ(TempDir::Read(file), m_payload);
    std::vector<std::string> ranges;
    for (const RecordedRequest& request : m_server.RequestsTo(kPath)) {
      ranges.push_back(request.Header("Range"));
    }
    EXPECT_EQ(ranges, c.vecRanges);
  }
}

TEST_F(ExamplesTest, BuffersGetPostAndUpload) {
  m_server.OnPost("/api/report", [](const RecordedRequest& request) {
    RigResponse answer;
    answer.strContentType = "text/plain";
    answer.strBody = request.vecParts.empty()
                         ? "received " + std::to_string(request.strBody.size()) + " bytes"
                         : "received file " + request.vecParts[0].strFileName;
    return answer;
  });
  const std::string upload = m_dir.Write("report.txt", "scan finished\n");
  ProgramResult r =
      RunExample("buffers", {m_root, m_server.Url(kPath), m_server.Url("/api/report"), upload});
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  EXPECT_EQ(r.strOut,
            "DownLoadBuffer: ok, HTTP 200, 307200 bytes, MD5 verified\n"
            "PostBuffer: ok, HTTP 200, answer: received 19 bytes\n"
            "UploadFileByPost: ok, HTTP 200, answer: received file report.txt\n");
  auto posts = m_server.RequestsTo("/api/report");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].strBody, "{\"event\":\"example\"}");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  ASSERT_EQ(posts[1].vecParts.size(), 1u);
  EXPECT_EQ(posts[1].vecParts[0].strName, "file");
  EXPECT_EQ(posts[1].vecParts[0].strContent, "scan finished\n");
  // POST answers are never checked against a companion.
  EXPECT_EQ(m_server.RequestCount("/api/report.md5"), 0u);
}

TEST_F(ExamplesTest, ReadFailureNamesTheCause) {
  CRefusedPort dead;
  m_server.AddFile("/pkg/lonely.bin", "no companion");
  m_server.AddFileWithMd5("/pkg/wrong.bin", "content", /*bCorrectMd5*/ false);
  const std::string directory = m_dir.File("out/a-directory");
  ::mkdir(m_dir.File("out").c_str(), 0755);
  ::mkdir(directory.c_str(), 0755);
  struct Case {
    const char* name;
    std::string strUrl;
    std::string strFile;
    std::vector<std::string> vecExpect;
  } cases[] = {
      {"missing file",
       m_server.Url("/pkg/missing.bin"),
       m_dir.File("out/1.bin"),
       {"nHttpCode 404, nCurlCode 0, nFileErrorCode -1\n", "last error 2 (",
        "log [3] HttpWork: http request fail : " + m_server.Url("/pkg/missing.bin") +
            " , http code : 404, curl ret : 0\n"}},
      {"missing companion",
       m_server.Url("/pkg/lonely.bin"),
       m_dir.File("out/2.bin"),
       {"nHttpCode 200, nCurlCode 0, nFileErrorCode -1\n",
        "log [3] HttpWork: download md5 file fail for " + m_server.Url("/pkg/lonely.bin.md5")}},
      {"wrong companion",
       m_server.Url("/pkg/wrong.bin"),
       m_dir.File("out/3.bin"),
       {"nHttpCode 200, nCurlCode 0", "bMd5Verified false\n",
        "log [3] HttpWork: verify md5 fail, expect md5 is "}},
      {"no server",
       dead.Url(kPath),
       m_dir.File("out/4.bin"),
       {"nHttpCode 0, nCurlCode 7, nFileErrorCode -1\n", "last error 111 (Connection refused)"}},
      {"target is a directory",
       m_server.Url(kPath),
       directory,
       {"nHttpCode 200, nCurlCode 0, nFileErrorCode 21\n", "bMd5Verified true\n",
        "log [2] HttpWork: WriteNewFile " + directory + " fail, error code is 21\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunExample("read_failure", {m_root, c.strUrl, c.strFile});
    EXPECT_EQ(r.nStatus, 1) << Shown(r);
    EXPECT_NE(r.strOut.find("result: failed\n"), std::string::npos);
    for (const std::string& text : c.vecExpect) {
      EXPECT_NE(r.strOut.find(text), std::string::npos) << text << "\nin:\n" << r.strOut;
    }
    EXPECT_EQ(r.strErr, "");  // the sink took every line
  }
  EXPECT_FALSE(Exists(m_dir.File("out/1.bin")) || Exists(m_dir.File("out/2.bin")) ||
               Exists(m_dir.File("out/3.bin")) || Exists(m_dir.File("out/4.bin")));
}

TEST_F(ExamplesTest, LoggerWritesEachLevelWhereItBelongs) {
  const std::string logFile = m_dir.File("example.log");
  ProgramResult r = RunExample("logger", {logFile});
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  EXPECT_EQ(r.strErr, "");  // standard error shows levels 1 and 2; none was written
  // Info, warning, debug and the fixed text reach the sink; trace reaches nothing.
  EXPECT_TRUE(std::regex_search(
      r.strOut, std::regex("^the sink received 4 records; the last warning:\n"
                           "[0-9-]+ [0-9:.]+ \\[3\\] \\[tid [0-9]+\\] LoggerExample:[0-9]+ a "
                           "warning with an escaped line break:\\\\nsecond half\n$")))
      << r.strOut;
  const std::string text = TempDir::Read(logFile);
  EXPECT_NE(text.find("[4] [tid "), std::string::npos) << text;
  EXPECT_NE(text.find("LoggerExample:"), std::string::npos);
  EXPECT_NE(text.find("starting, 2 sinks besides standard error\n"), std::string::npos);
  EXPECT_NE(text.find("] a fixed text, without source and line\n"), std::string::npos);
  EXPECT_EQ(text.find("debug detail"), std::string::npos);
  EXPECT_EQ(text.find("trace"), std::string::npos);
}

TEST_F(ExamplesTest, MonitorRaisesEventsOnItsOwnThread) {
  ProgramResult r = RunExample("monitor", {"5"}, 30);
  ASSERT_EQ(r.nStatus, 0) << Shown(r);
  std::smatch main;
  ASSERT_TRUE(std::regex_search(r.strOut, main, std::regex("main thread ([0-9]+), monitoring")))
      << r.strOut;
  const std::string self = main[1];
  std::smatch memory;
  ASSERT_TRUE(std::regex_search(r.strOut, memory,
                                std::regex("\\[thread ([0-9]+)\\] OnMemoryHigh, limit KB 1024\n")))
      << r.strOut;
  const std::string monitorThread = memory[1];
  EXPECT_NE(monitorThread, self);
  EXPECT_TRUE(std::regex_search(
      r.strOut, std::regex("\\[thread " + monitorThread +
                           "\\] OnThreadHang \\(thread hang: main, current time : [0-9]+, "
                           "last heartbeat time : [0-9]+\\), thread " +
                           self + "\n")))
      << r.strOut;
  EXPECT_TRUE(std::regex_search(r.strOut, std::regex("report: memory max [1-9][0-9]* KB")))
      << r.strOut;
  EXPECT_NE(r.strOut.find("monitor stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace nivextest
