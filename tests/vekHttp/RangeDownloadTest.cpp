// The ranged download: parts over several connections, each checked, and servers that answer
// ranges wrongly or not at all.
#include <string>
#include <vector>

#include "EngineFixture.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::RecordedRequest;
using nivextest::RigResponse;
using nivextest::TempDir;

TEST_F(EngineTest, RangeGetFetchesPartsInParallelAndChecksEachOne) {
  const std::string content = Pattern(11 * 1024 * 1024 + 123, 5);
  m_server.AddFile("/big.bin", content);
  vek::HttpUtilInfo info = Info(m_server.Url("/big.bin"), m_dir.File("big.bin"));
  ASSERT_TRUE(m_engine.HttpRangeGetToFile(info));
  EXPECT_EQ(info.nHttpCode, 206);
  EXPECT_EQ(TempDir::Read(info.strFilePath), content);
  auto requests = m_server.RequestsTo("/big.bin");
  ASSERT_GE(requests.size(), 3u);
  // The first range tells the size; the parts then cover the rest exactly once.
  EXPECT_EQ(requests[0].Header("Range"), "bytes=0-4194303");
  uint64_t covered = 4194304;
  for (size_t i = 1; i < requests.size(); ++i) {
    uint64_t first = 0, last = 0;
    ASSERT_EQ(sscanf(requests[i].Header("Range").c_str(), "bytes=%lu-%lu", &first, &last), 2);
    covered += last - first + 1;
  }
  EXPECT_EQ(covered, content.size());
  EXPECT_GE(m_server.ConnectionCount(), 2u);  // in parallel
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"big.bin"});
}

TEST_F(EngineTest, RangeGetCopesWithServersThatMisbehave) {
  const std::string content = Pattern(9 * 1024 * 1024 + 7, 6);
  m_server.AddFile("/f.bin", content);
  // Answers ranges with a Content-Range other than the one asked for; without Range it is fine.
  m_server.OnGet("/liar.bin", [content](const RecordedRequest& req) {
    RigResponse r;
    r.strContentType = "application/octet-stream";
    if (req.HasHeader("Range")) {
      r.nStatus = 206;
      r.strBody = content.substr(10, 100);
      r.vecHeaders.emplace_back("Content-Range", "bytes 10-109/" + std::to_string(content.size()));
    } else {
      r.strBody = content;
    }
    return r;
  });
  struct Case {
    const char* name;
    const char* path;
    Behaviour behaviour;
    bool bOk;
    size_t nMinRequests;
  } cases[] = {
      // Ignores ranges: read as one stream in the first request.
      {"ignores ranges", "/f.bin",
       [] {
         Behaviour b;
         b.bIgnoreRange = true;
         return b;
       }(),
       true, 1},
      // Cuts the first two answers short: those parts are asked again.
      {"closes mid-part twice", "/f.bin",
       [] {
         Behaviour b;
         b.nCloseAfterBytes = 50000;
         b.nTimes = 2;
         return b;
       }(),
       true, 5},
      // Sends 500 once: asked again.
      {"server error once", "/f.bin",
       [] {
         Behaviour b;
         b.nStatus = 503;
         b.nTimes = 1;
         return b;
       }(),
       true, 4},
      // Always cuts short: gives up after a bounded number of attempts.
      {"always closes", "/f.bin",
       [] {
         Behaviour b;
         b.nCloseAfterBytes = 50000;
         return b;
       }(),
       false, 3},
      // Wrong Content-Range: not accepted; read again as one plain stream.
      {"wrong Content-Range", "/liar.bin", Behaviour(), true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.ClearRequests();
    m_server.SetBehaviour(c.path, c.behaviour);
    const std::string target = m_dir.File("out.bin");
    vek::HttpUtilInfo info = Info(m_server.Url(c.path), target);
    EXPECT_EQ(m_engine.HttpRangeGetToFile(info), c.bOk);
    size_t requests = m_server.RequestCount(c.path);
    EXPECT_GE(requests, c.nMinRequests);
    EXPECT_LE(requests, 20u);  // bounded
    if (c.bOk) {
      EXPECT_EQ(TempDir::Read(target), content);
      EXPECT_EQ(DirEntries(), std::vector<std::string>{"out.bin"});
      std::filesystem::remove(target);
    } else {
      EXPECT_TRUE(DirEntries().empty());
    }
  }
  // An empty file has no satisfiable range; it still arrives (empty).
  m_server.AddFile("/empty", "");
  vek::HttpUtilInfo info = Info(m_server.Url("/empty"), m_dir.File("empty"));
  ASSERT_TRUE(m_engine.HttpRangeGetToFile(info));
  EXPECT_EQ(info.nHttpCode, 200);
  EXPECT_EQ(TempDir::Read(info.strFilePath), "");
}
