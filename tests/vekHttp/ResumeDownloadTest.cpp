// The resumable download against servers as they are: a 416 that does not confirm the end (no
// Content-Range, as Apache sends it), a file that changed between two calls (If-Range with the
// validator kept beside the partial file), and answers held short by the server.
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

namespace {

std::vector<std::string> HeaderOf(const std::vector<RecordedRequest>& requests,
                                  const std::string& name) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.Header(name));
  return out;
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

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

// The validator of the answer that began the partial file is kept beside it and sent as
// If-Range: a file changed on the server between two calls comes whole (never the old head with
// the new tail), and the validator describes the new file afterwards.
TEST_F(EngineTest, ResumableAsksIfRangeWithTheValidatorOfItsPartialFile) {
  const std::string first = Pattern(400000, 1);
  const std::string second = Pattern(450000, 2);
  const std::string target = m_dir.File("r.bin");
  const std::string validator = vek::CSafeFile::ValidatorPath(target);
  EXPECT_EQ(validator, m_dir.File(".r.bin.validator"));
  m_server.AddFile("/r.bin", first);
  m_server.SetValidators("/r.bin", "\"v1\"", "");
  const Behaviour cut = Behaviour::CutOnceAfter(100000);
  m_server.SetBehaviour("/r.bin", cut);

  vek::HttpUtilInfo info = Info(m_server.Url("/r.bin"), target);
  EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(TempDir::Read(target), first.substr(0, 100000));
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{".r.bin.validator", "r.bin"}));

  // The same file: continued.
  m_server.ClearRequests();
  m_server.SetBehaviour("/r.bin", cut);
  info = Info(m_server.Url("/r.bin"), target);
  EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "If-Range"),
            std::vector<std::string>{"\"v1\""});
  EXPECT_EQ(TempDir::Read(target), first.substr(0, 200000));

  // Another file now: sent whole, and the partial file starts again from it.
  m_server.AddFile("/r.bin", second);
  m_server.SetValidators("/r.bin", "\"v2\"", "");
  m_server.ClearRequests();
  info = Info(m_server.Url("/r.bin"), target);
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(info.nHttpCode, 200);
  EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "Range"),
            std::vector<std::string>{"bytes=200000-"});
  EXPECT_TRUE(TempDir::Read(target) == second);
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{".r.bin.validator", "r.bin"}));

  // The new file's validator: a later call on the whole file finds nothing missing.
  m_server.ClearRequests();
  info = Info(m_server.Url("/r.bin"), target);
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(info.nHttpCode, 416);
  EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "If-Range"),
            std::vector<std::string>{"\"v2\""});

  // A partial file that is not the one the validator was kept for (replaced, even with the same
  // content) is continued without If-Range, and that validator goes.
  const ino_t before = Inode(target);
  m_dir.Write("moved", second.substr(0, 1000));
  std::filesystem::rename(m_dir.File("moved"), target);
  ASSERT_NE(Inode(target), before);
  m_server.ClearRequests();
  info = Info(m_server.Url("/r.bin"), target);
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "If-Range"), std::vector<std::string>{""});
  EXPECT_TRUE(TempDir::Read(target) == second);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"r.bin"});
}

// Which validator an answer offers: a strong ETag, else a Last-Modified date made at least a
// second before the answer; never a weak ETag, and then no date either. Without one, a
// continuation asks without If-Range, as before.
TEST_F(EngineTest, ResumableKeepsOnlyStrongValidators) {
  const std::string content = Pattern(200000, 4);
  struct Case {
    const char* name;
    const char* etag;
    const char* modified;  // the rig answers with a Date of now
    const char* ifRange;   // what the continuation sends, "" for no If-Range
  } cases[] = {
      {"strong ETag", "\"abc\"", "Sat, 01 Jan 2000 00:00:00 GMT", "\"abc\""},
      {"weak ETag", "W/\"abc\"", "", ""},
      {"weak ETag and a date", "W/\"abc\"", "Sat, 01 Jan 2000 00:00:00 GMT", ""},
      {"date only", "", "Sat, 01 Jan 2000 00:00:00 GMT", "Sat, 01 Jan 2000 00:00:00 GMT"},
      {"date not a second before the answer", "", "Fri, 31 Dec 9999 23:59:59 GMT", ""},
      {"no validator", "", "", ""},
  };
  const std::string target = m_dir.File("v.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target);
    m_server.AddFile("/v.bin", content);
    m_server.SetValidators("/v.bin", c.etag, c.modified);
    m_server.SetBehaviour("/v.bin", Behaviour::CutOnceAfter(50000));
    vek::HttpUtilInfo info = Info(m_server.Url("/v.bin"), target);
    EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
    EXPECT_EQ(std::filesystem::exists(m_dir.File(".v.bin.validator")), *c.ifRange != '\0');
    m_server.ClearRequests();
    info = Info(m_server.Url("/v.bin"), target);
    ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
    EXPECT_EQ(HeaderOf(m_server.RequestsTo("/v.bin"), "If-Range"),
              std::vector<std::string>{c.ifRange});
    EXPECT_EQ(HeaderOf(m_server.RequestsTo("/v.bin"), "Range"),
              std::vector<std::string>{"bytes=50000-"});
    EXPECT_TRUE(TempDir::Read(target) == content);
    std::filesystem::remove(m_dir.File(".v.bin.validator"));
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
