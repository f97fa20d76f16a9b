// Transfer codings, for every operation of the engine: the engine asks for none, so an answer
// in any coding but chunked is refused at its head, before a byte of it is decoded (a few
// compressed bytes may stand for gigabytes). Chunked is read, and its framing overrides any
// Content-Length; a Content-Encoding is not a transfer coding and arrives as it was sent.
#include <functional>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "rig/RawHttpServer.h"

using namespace enginetest;
using nivextest::CRawHttpServer;
using nivextest::LogCapture;
using nivextest::RecordedRequest;
using nivextest::TempDir;

namespace {

// One engine operation on a record whose target (or upload source) is path; what it received
// goes to got: the answer body, or the target's content.
struct Operation {
  const char* name;
  bool bIntoFile;
  std::function<bool(vek::CHttpUtil&, vek::HttpUtilInfo&)> run;
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> s_operations = {
      {"Get", false, [](vek::CHttpUtil& e, vek::HttpUtilInfo& i) { return e.Get(i); }},
      {"Post", false,
       [](vek::CHttpUtil& e, vek::HttpUtilInfo& i) {
         i.strPostData = "request";
         return e.Post(i);
       }},
      {"PostFile", false, [](vek::CHttpUtil& e, vek::HttpUtilInfo& i) { return e.PostFile(i); }},
      {"HttpGetToFile", true,
       [](vek::CHttpUtil& e, vek::HttpUtilInfo& i) { return e.HttpGetToFile(i); }},
      {"HttpRangeGetToFile", true,
       [](vek::CHttpUtil& e, vek::HttpUtilInfo& i) { return e.HttpRangeGetToFile(i); }},
      {"HttpResumableGetToFile", true,
       [](vek::CHttpUtil& e, vek::HttpUtilInfo& i) { return e.HttpResumableGetToFile(i); }},
      {"HttpMaxSpeedGetToFile", true,
       [](vek::CHttpUtil& e, vek::HttpUtilInfo& i) { return e.HttpMaxSpeedGetToFile(i); }},
  };
  return s_operations;
}

}  // namespace

TEST_F(EngineTest, OnlyTheChunkedTransferCodingIsDecoded) {
  const std::string content = Pattern(200000, 3);
  const std::string gzipped = CRawHttpServer::Gzip(content);
  ASSERT_FALSE(gzipped.empty());
  struct Case {
    const char* name;
    std::string strAnswer;
    const char* refused;  // the coding named in the log line; null: the answer is taken
    std::string strGot;   // what the caller receives when it is taken
  } cases[] = {
      // Codings nobody asked for, alone, stacked, in any letter case, with parameters.
      {"gzip, chunked",
       CRawHttpServer::Answer("200 OK", {"Transfer-Encoding: gzip, chunked"},
                              CRawHttpServer::Chunked(gzipped)),
       "gzip", ""},
      {"gzip, gzip, chunked",
       CRawHttpServer::Answer("200 OK", {"Transfer-Encoding: gzip, gzip, chunked"},
                              CRawHttpServer::Chunked(CRawHttpServer::Gzip(gzipped))),
       "gzip", ""},
      {"chunked line, then a GZIP line",
       CRawHttpServer::Answer("200 OK", {"Transfer-Encoding: chunked", "Transfer-Encoding: GZIP"},
                              CRawHttpServer::Chunked(gzipped)),
       "gzip", ""},
      {"deflate, delimited by the end of the connection",
       CRawHttpServer::Answer("200 OK", {"Transfer-Encoding: deflate;q=1"}, gzipped), "deflate",
       ""},
      // Chunked is read; its framing, not a Content-Length beside it, ends the body.
      {"chunked",
       CRawHttpServer::Answer("200 OK", {"Transfer-Encoding: chunked"},
                              CRawHttpServer::Chunked(content)),
       nullptr, content},
      {"chunked with a Content-Length",
       CRawHttpServer::Answer("200 OK", {"Content-Length: 5", "Transfer-Encoding: chunked"},
                              CRawHttpServer::Chunked(content)),
       nullptr, content},
      // A content coding is part of the content: the caller gets the bytes that were sent.
      {"Content-Encoding gzip",
       CRawHttpServer::Answer(
           "200 OK",
           {"Content-Encoding: gzip", "Content-Length: " + std::to_string(gzipped.size())},
           gzipped),
       nullptr, gzipped},
  };
  const std::string upload = m_dir.Write("upload.txt", "upload");
  for (const Case& c : cases) {
    CRawHttpServer server([&c](const RecordedRequest&) { return c.strAnswer; });
    ASSERT_TRUE(server.IsRunning());
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(std::string(c.name) + ", " + op.name);
      const std::string target = m_dir.File("target.bin");
      vek::HttpUtilInfo info = Info(server.Url("/f.bin"), op.bIntoFile ? target : upload);
      LogCapture log;
      const bool ok = op.run(m_engine, info);
      const std::string got = op.bIntoFile ? TempDir::Read(target) : info.strResponse;
      if (c.refused == nullptr) {
        EXPECT_TRUE(ok);
        EXPECT_TRUE(got == c.strGot) << got.size() << " bytes instead of " << c.strGot.size();
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(info.nCurlCode, 61);  // CURLE_BAD_CONTENT_ENCODING
        EXPECT_EQ(info.nHttpCode, 200);
        EXPECT_EQ(got, "");
        const std::string line = std::string(op.name) +
                                 " fail : 127.0.0.1:" + std::to_string(server.Port()) +
                                 "/f.bin, http code : 200, curl ret : 61, transfer coding " +
                                 c.refused + " was not asked for";
        bool logged = false;
        for (const auto& r : log.Records()) {
          logged = logged || (r.eLevel == vek::VEK_LOG_WARN && r.strText == line);
        }
        EXPECT_TRUE(logged) << line;
      }
      std::vector<std::string> left{"upload.txt"};
      if (op.bIntoFile && c.refused == nullptr) left.insert(left.begin(), "target.bin");
      EXPECT_EQ(DirEntries(), left);
      std::filesystem::remove(target);
    }
  }
}
