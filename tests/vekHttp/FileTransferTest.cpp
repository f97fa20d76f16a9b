// Downloads into files: the plain stream, ranges, resume and the speed limit. A failed download
// never replaces the target and never leaves a temporary file; the resumable one keeps what
// arrived.
#include <sys/stat.h>

#include <cerrno>

#include "EngineFixture.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::CRefusedPort;
using nivextest::RecordedRequest;
using nivextest::RigResponse;
using nivextest::TempDir;

namespace {

// The Range headers the server saw, in order.
std::vector<std::string> Ranges(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.Header("Range"));
  return out;
}

}  // namespace

TEST_F(EngineTest, GetToFileWritesTheBodyAndKeepsNoTemporaryFile) {
  const std::string content = Pattern(3 * 1024 * 1024 + 5);
  m_server.AddFile("/f.bin", content);
  const std::string target = m_dir.Write("f.bin", "old content");
  chmod(target.c_str(), 0640);
  using FileOperation = bool (vek::CHttpUtil::*)(vek::HttpUtilInfo&);
  for (FileOperation op : {static_cast<FileOperation>(&vek::CHttpUtil::HttpGetToFile),
                           static_cast<FileOperation>(&vek::CHttpUtil::HttpRangeGetToFile)}) {
    vek::HttpUtilInfo info = Info(m_server.Url("/f.bin"), target);
    info.strResponse = "untouched";
    ASSERT_TRUE((m_engine.*op)(info));
    EXPECT_EQ(TempDir::Read(target), content);
    EXPECT_EQ(info.strResponse, "untouched");
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"f.bin"});
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing target keeps its mode
  }
  // The chunked answer (no Content-Length) as well.
  Behaviour chunked;
  chunked.bChunked = true;
  m_server.SetBehaviour("/f.bin", chunked);
  vek::HttpUtilInfo info = Info(m_server.Url("/f.bin"), m_dir.File("chunked.bin"));
  ASSERT_TRUE(m_engine.HttpGetToFile(info));
  EXPECT_EQ(TempDir::Read(info.strFilePath), content);
}

TEST_F(EngineTest, FailedDownloadKeepsTheOldTargetAndLeavesNothingBehind) {
  const std::string content = Pattern(400000);
  m_server.AddFile("/f.bin", content);
  CRefusedPort refused;
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool bRefused;
  } cases[] = {
      {"404 page",
       [] {
         Behaviour b;
         b.nStatus = 404;
         b.strStatusBody = "<html>gone</html>";
         return b;
       }(),
       false},
      {"500 page",
       [] {
         Behaviour b;
         b.nStatus = 500;
         b.strStatusBody = "<html>oops</html>";
         return b;
       }(),
       false},
      {"closed mid-body",
       [] {
         Behaviour b;
         b.nCloseAfterBytes = 100000;
         return b;
       }(),
       false},
      {"refused", Behaviour(), true},
  };
  using Op = bool (vek::CHttpUtil::*)(vek::HttpUtilInfo&);
  const std::pair<const char*, Op> ops[] = {
      {"HttpGetToFile", &vek::CHttpUtil::HttpGetToFile},
      {"HttpRangeGetToFile", &vek::CHttpUtil::HttpRangeGetToFile},
      {"HttpMaxSpeedGetToFile", &vek::CHttpUtil::HttpMaxSpeedGetToFile},
  };
  const std::string target = m_dir.Write("f.bin", "old content");
  for (const auto& c : cases) {
    m_server.SetBehaviour("/f.bin", c.behaviour);
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(c.name) + " " + op.first);
      vek::HttpUtilInfo info =
          Info(c.bRefused ? refused.Url("/f.bin") : m_server.Url("/f.bin"), target);
      EXPECT_FALSE((m_engine.*op.second)(info));
      EXPECT_EQ(TempDir::Read(target), "old content");
      EXPECT_EQ(DirEntries(), std::vector<std::string>{"f.bin"});
    }
  }
  // A target directory that does not exist: refused before anything is sent.
  m_server.ClearRequests();
  for (const auto& op : ops) {
    vek::HttpUtilInfo info = Info(m_server.Url("/f.bin"), m_dir.File("no/such/dir/f.bin"));
    EXPECT_FALSE((m_engine.*op.second)(info));
    EXPECT_EQ(info.nHttpCode, 0);
    EXPECT_EQ(info.nCurlCode, 23);  // CURLE_WRITE_ERROR
    EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ENOENT);
  }
  EXPECT_EQ(m_server.RequestCount(), 0u);
}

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

TEST_F(EngineTest, ResumableContinuesAPartialFile) {
  const std::string content = Pattern(300000, 7);
  m_server.AddFile("/r.bin", content);
  struct Case {
    const char* name;
    std::string strPartial;  // what the file holds before the call
    Behaviour behaviour;
    bool bOk;
    int nHttp;
    std::vector<std::string> ranges;  // Range headers expected, one a request
    std::string strAfter;             // what the file holds after the call
  } cases[] = {
      {"no file yet", "", Behaviour(), true, 200, {""}, content},
      {"continues", content.substr(0, 1000), Behaviour(), true, 206, {"bytes=1000-"}, content},
      // The server sends everything: the file starts again instead of growing.
      {"200 restarts",
       content.substr(0, 1000),
       [] {
         Behaviour b;
         b.bIgnoreRange = true;
         return b;
       }(),
       true,
       200,
       {"bytes=1000-"},
       content},
      // Nothing is missing: 416 with the partial size as total.
      {"already complete", content, Behaviour(), true, 416, {"bytes=300000-"}, content},
      // The partial file is longer than the remote one (a 416 with a smaller total): the whole
      // file again, which replaces it once complete.
      {"longer than remote",
       content + "tail",
       Behaviour(),
       true,
       200,
       {"bytes=300004-", ""},
       content},
      // An error keeps the partial file as it was.
      {"404",
       content.substr(0, 1000),
       [] {
         Behaviour b;
         b.nStatus = 404;
         return b;
       }(),
       false,
       404,
       {"bytes=1000-"},
       content.substr(0, 1000)},
      // A cut transfer keeps what arrived.
      {"closed mid-body",
       content.substr(0, 1000),
       [] {
         Behaviour b;
         b.nCloseAfterBytes = 5000;
         return b;
       }(),
       false,
       206,
       {"bytes=1000-"},
       content.substr(0, 6000)},
  };
  const std::string target = m_dir.File("r.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target);
    if (std::string(c.name) != "no file yet") m_dir.Write("r.bin", c.strPartial);
    m_server.SetBehaviour("/r.bin", c.behaviour);
    m_server.ClearRequests();
    vek::HttpUtilInfo info = Info(m_server.Url("/r.bin"), target);
    EXPECT_EQ(m_engine.HttpResumableGetToFile(info), c.bOk);
    EXPECT_EQ(info.nHttpCode, c.nHttp);
    EXPECT_EQ(Ranges(m_server.RequestsTo("/r.bin")), c.ranges);
    EXPECT_EQ(TempDir::Read(target), c.strAfter);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"r.bin"});
  }
  // The next call continues where the cut one stopped.
  m_server.ClearBehaviours();
  m_server.ClearRequests();
  vek::HttpUtilInfo info = Info(m_server.Url("/r.bin"), target);
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(Ranges(m_server.RequestsTo("/r.bin")), std::vector<std::string>{"bytes=6000-"});
  EXPECT_EQ(TempDir::Read(target), content);
}

TEST_F(EngineTest, MaxSpeedDownloadRespectsTheLimit) {
  EXPECT_EQ(vek::CHttpUtil::GetMaxSpeed(), vek::CHttpUtil::kDefaultMaxSpeed);
  EXPECT_FALSE(vek::CHttpUtil::SetMaxSpeed(0));
  ASSERT_TRUE(vek::CHttpUtil::SetMaxSpeed(200 * 1024));
  const std::string content = Pattern(400 * 1024, 8);
  m_server.AddFile("/m.bin", content);
  vek::HttpUtilInfo info = Info(m_server.Url("/m.bin"), m_dir.File("m.bin"));
  auto start = std::chrono::steady_clock::now();
  bool ok = m_engine.HttpMaxSpeedGetToFile(info);
  double took = SecondsSince(start);
  // The same file without the limit, for contrast.
  vek::HttpUtilInfo fast = Info(m_server.Url("/m.bin"), m_dir.File("fast.bin"));
  auto fastStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(m_engine.HttpGetToFile(fast));
  double fastTook = SecondsSince(fastStart);
  vek::CHttpUtil::SetMaxSpeed(vek::CHttpUtil::kDefaultMaxSpeed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(TempDir::Read(info.strFilePath), content);
  // 400 KiB at 200 KiB/s: about two seconds (libcurl averages its rate, so allow a margin).
  EXPECT_GT(took, 1.4);
  EXPECT_LT(took, 4.0);
  EXPECT_LT(fastTook, 1.0);
}

TEST_F(EngineTest, MaxSpeedFailureSetsTheLastErrorCode) {
  m_server.AddFile("/m.bin", "data");
  CRefusedPort refused;
  Behaviour forbidden;
  forbidden.nStatus = 403;
  m_server.SetBehaviour("/forbidden", forbidden);
  m_server.AddFile("/forbidden", "x");
  struct Case {
    const char* name;
    std::string strUrl;
    std::string strFile;
    int nErrno;
  } cases[] = {
      {"404", m_server.Url("/missing"), m_dir.File("a"), ENOENT},
      {"403", m_server.Url("/forbidden"), m_dir.File("a"), EACCES},
      {"refused", refused.Url("/m.bin"), m_dir.File("a"), ECONNREFUSED},
      {"no directory", m_server.Url("/m.bin"), m_dir.File("none/a"), ENOENT},
      {"empty path", m_server.Url("/m.bin"), "", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vek::CToolUtil::SetLastErrorCode(0);
    vek::HttpUtilInfo info = Info(c.strUrl, c.strFile);
    EXPECT_FALSE(m_engine.HttpMaxSpeedGetToFile(info));
    EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), c.nErrno);
  }
  EXPECT_TRUE(DirEntries().empty());
}
