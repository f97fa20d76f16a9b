// The resumable download: a partial file continued where it ends, a 416 that does not confirm
// the end (no Content-Range, as Apache sends it), a continuation of another file, and answers held
// short by the server.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "rig/RawHttpServer.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::CHttpTestServer;
using nivextest::CRawHttpServer;
using nivextest::RecordedRequest;
using nivextest::TempDir;

// A 416 without Content-Range says nothing about the partial file: it is never emptied on that.
// Without a digest the engine asks for the whole file again, which replaces the partial one
// once complete; with one it hands the partial file's digest to the caller to judge (nTotal -1),
// and a caller that refused it asks again with its staging file begun.
TEST_F(EngineTest, ResumableNeverStrandsOnA416WithoutContentRange) {
  const std::string content = Pattern(300000, 5);
  const std::string other = Pattern(300000, 6);
  m_server.AddFile("/r.bin", content);
  Behaviour apache;
  apache.bNoContentRangeOn416 = true;
  m_server.SetBehaviour("/r.bin", apache);
  struct Case {
    const char* name;
    std::string strPartial;
    bool bDigest;
    bool bBeginStaging;
    int nHttp;
    int64_t nTotal;
    std::vector<std::string> ranges;
    std::string strAfter;  // the target after the call (and the commit of a staged result)
  } cases[] = {
      {"complete, no digest", content, false, false, 200, 300000, {"bytes=300000-", ""}, content},
      {"complete, digest for the caller",
       content,
       true,
       false,
       416,
       -1,
       {"bytes=300000-"},
       content},
      {"longer than the file, no digest",
       content + "tail",
       false,
       false,
       200,
       300000,
       {"bytes=300004-", ""},
       content},
      {"longer than the file, digest for the caller",
       content + "tail",
       true,
       false,
       416,
       -1,
       {"bytes=300004-"},
       content + "tail"},
      {"refused by the caller, asked again whole", other, true, true, 200, 300000, {""}, content},
      // The caller's staging file with no partial file left: the file is begun in place.
      {"asked again whole, nothing left", "", true, true, 200, 300000, {""}, content},
  };
  const std::string target = m_dir.File("r.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.Write("r.bin", c.strPartial);
    m_server.ClearRequests();
    vek::HttpUtilInfo info = Info(m_server.Url("/r.bin"), target);
    vek::CStagedFile staged;
    if (c.bBeginStaging) {
      ASSERT_TRUE(staged.Begin(target));
    }
    vek::HttpTransferOptions options;
    options.bDigest = c.bDigest;
    options.pStaged = &staged;
    vek::HttpTransferResult result;
    ASSERT_TRUE(m_engine.HttpResumableGetToFile(info, options, result));
    EXPECT_EQ(info.nHttpCode, c.nHttp);
    EXPECT_EQ(result.nTotal, c.nTotal);
    EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "Range"), c.ranges);
    if (c.bDigest) {
      EXPECT_EQ(result.strMd5, CHttpTestServer::Md5Hex(c.nHttp == 416 ? c.strPartial : content));
    }
    // A restart waits beside the partial file, which stays as it was until it is committed.
    EXPECT_EQ(result.bStaged, c.nHttp == 200 && !c.strPartial.empty());
    EXPECT_TRUE(TempDir::Read(target) == (result.bStaged ? c.strPartial : c.strAfter));
    EXPECT_EQ(staged.IsActive(), result.bStaged);
    if (result.bStaged) {
      ASSERT_TRUE(staged.Commit(false));
    }
    EXPECT_TRUE(TempDir::Read(target) == c.strAfter);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"r.bin"});
  }
}

// A 206 that names another validator than the one the continuation asked with is not of the
// partial file's file: refused, and the partial file keeps what it held.
TEST_F(EngineTest, ResumableRefusesAContinuationOfAnotherFile) {
  const std::string content = Pattern(100000, 8);
  const std::string target = m_dir.File("o.bin");
  CRawHttpServer server([&](const RecordedRequest& r) {
    if (r.Header("Range").empty()) {
      return CRawHttpServer::Answer("200 OK", {"ETag: \"v1\"", "Content-Length: 100000"}, content);
    }
    return CRawHttpServer::Answer(
        "206 Partial Content",
        {"ETag: \"v2\"", "Content-Range: bytes 1000-99999/100000", "Content-Length: 99000"},
        content.substr(1000));
  });
  vek::HttpUtilInfo info = Info(server.Url("/o.bin"), target);
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  ASSERT_EQ(::truncate(target.c_str(), 1000), 0);
  info = Info(server.Url("/o.bin"), target);
  EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(server.Requests().back().Header("If-Range"), "\"v1\"");
  EXPECT_EQ(TempDir::Read(target), content.substr(0, 1000));
}

// A server that holds each 206 short (100,000 bytes) is asked for the rest while the time limit
// lasts, however many answers that takes; an answer that brings nothing ends the call at once.
TEST_F(EngineTest, ResumableContinuesWhileEachAnswerBringsBytes) {
  const std::string content = Pattern(7000000, 3);
  m_server.AddFile("/c.bin", content);
  Behaviour held;
  held.nMaxRangeBytes = 100000;
  m_server.SetBehaviour("/c.bin", held);
  const std::string target = m_dir.Write("c.bin", content.substr(0, 1000));
  vek::HttpUtilInfo info = Info(m_server.Url("/c.bin"), target);
  info.nTimeout = 60000;
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(m_server.RequestCount("/c.bin"), 70u);
  EXPECT_TRUE(TempDir::Read(target) == content);

  CRawHttpServer empty([](const RecordedRequest&) {
    return CRawHttpServer::Answer("206 Partial Content",
                                  {"Content-Range: bytes 1000-1999/5000", "Content-Length: 0"}, "");
  });
  const std::string stuck = m_dir.Write("s.bin", content.substr(0, 1000));
  info = Info(empty.Url("/s.bin"), stuck);
  info.nTimeout = 60000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
  EXPECT_LT(SecondsSince(start), 5.0);
  EXPECT_EQ(empty.Requests().size(), 1u);
  EXPECT_EQ(TempDir::Read(stuck), content.substr(0, 1000));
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
