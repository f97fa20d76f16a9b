// The download call as a caller meets it: the resumable download's partial file against servers
// as they are (a 416 without Content-Range over a complete or a wrong partial file, a file that
// changed on the server between two calls, short answers, a restart that replaces the partial file
// only when verified, a target replaced while its companion is fetched), and verification decided
// by each call.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "support/Pattern.h"
#include "vek/FileUtil.h"
#include "vek/SafeFile.h"

namespace nivextest {
namespace {

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// "GET path [Range]" of every request a server received.
StringList Asked(const CHttpTestServer& server) {
  StringList out;
  for (const RecordedRequest& r : server.Requests()) {
    out.push_back(r.strPath + (r.HasHeader("Range") ? " " + r.Header("Range") : ""));
  }
  return out;
}

class ResumeTest : public TransferTest {
 protected:
  HttpRequestInfo Record(const std::string& target, bool checkMd5) const {
    return HttpRequestInfo(CallerUrl("/r.bin"), 10000, true, true, checkMd5, target);
  }
};

// Apache answers a range at or past the end with 416 and no Content-Range. The partial file is
// never stranded by it, and never emptied on a guess: verified, a partial file whose digest is
// the companion's is the download; otherwise the file comes again whole, beside it, and
// replaces it only once complete and verified.
TEST_F(ResumeTest, A416WithoutContentRangeNeverStrandsThePartialFile) {
  const std::string content = Pattern(200000, 11);
  const std::string other = Pattern(200000, 12);
  struct Row {
    const char* name;
    std::string strPartial;
    bool bVerify;
    std::string strCompanion;  // the companion's MD5
    bool bOk;
    StringList asked;
    std::string strAfter;
  } rows[] = {
      {"complete, verified",
       content,
       true,
       CHttpTestServer::Md5Hex(content),
       true,
       {"/r.bin bytes=200000-", "/r.bin.md5"},
       content},
      {"another file of the same size, verified",
       other,
       true,
       CHttpTestServer::Md5Hex(content),
       true,
       {"/r.bin bytes=200000-", "/r.bin.md5", "/r.bin", "/r.bin.md5"},
       content},
      {"longer than the file, not verified",
       content + "tail",
       false,
       "",
       true,
       {"/r.bin bytes=200004-", "/r.bin"},
       content},
      {"a server whose companion names no file it has",
       other,
       true,
       CHttpTestServer::Md5Hex("elsewhere"),
       false,
       {"/r.bin bytes=200000-", "/r.bin.md5", "/r.bin", "/r.bin.md5"},
       other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CHttpTestServer server;
    server.AddFile("/r.bin", content);
    server.AddFile("/r.bin.md5", row.strCompanion);
    Behaviour apache;
    apache.bNoContentRangeOn416 = true;
    server.SetBehaviour("/r.bin", apache);
    SetServers({Domain(server)});
    const std::string target = m_files.Write("apache/r.bin", row.strPartial);
    HttpRequestInfo request = Record(target, row.bVerify);
    EXPECT_EQ(m_pWork->DownloadFileWithResumable(request), row.bOk);
    EXPECT_EQ(Asked(server), row.asked);
    EXPECT_TRUE(TempDir::Read(target) == row.strAfter);
    EXPECT_EQ(Entries(m_files.File("apache")), StringList{"r.bin"});
  }
}

// A continued download asks with If-Range: a file that changed on the server between two calls
// comes whole, so the result is the new file, not the old head with the new tail. Unverified it
// is the new file; verified, it is verified in the same call instead of thrown away.
TEST_F(ResumeTest, AFileThatChangedOnTheServerIsNeverSpliced) {
  const std::string before = Pattern(300000, 21);
  const std::string after = Pattern(300000, 22);
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "not verified");
    CHttpTestServer server;
    server.AddFileWithMd5("/r.bin", before);
    server.SetValidators("/r.bin", "\"before\"", "");
    server.SetBehaviour("/r.bin", Behaviour::CutOnceAfter(120000));
    SetServers({Domain(server)});
    const std::string dir = verify ? "changed-verified" : "changed";
    const std::string target = m_files.File(dir + "/r.bin");
    HttpRequestInfo first = Record(target, verify);
    EXPECT_FALSE(m_pWork->DownloadFileWithResumable(first));
    EXPECT_EQ(TempDir::Read(target), before.substr(0, 120000));
    EXPECT_EQ(Entries(m_files.File(dir)), (StringList{".r.bin.validator", "r.bin"}));

    server.AddFileWithMd5("/r.bin", after);
    server.SetValidators("/r.bin", "\"after\"", "");
    server.ClearRequests();
    HttpRequestInfo second = Record(target, verify);
    ASSERT_TRUE(m_pWork->DownloadFileWithResumable(second));
    EXPECT_TRUE(TempDir::Read(target) == after);
    EXPECT_EQ(second.bMd5Verified, verify);
    const std::vector<RecordedRequest> got = server.RequestsTo("/r.bin");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("Range"), "bytes=120000-");
    EXPECT_EQ(got[0].Header("If-Range"), "\"before\"");
  }
}

// The validator goes when its partial file goes: a partial file whose whole content failed its
// check is removed, and its validator with it.
TEST_F(ResumeTest, TheValidatorGoesWithItsPartialFile) {
  const std::string content = Pattern(100000, 31);
  CHttpTestServer server;
  server.AddFile("/r.bin", content);
  server.AddFile("/r.bin.md5", CHttpTestServer::Md5Hex("another file"));
  server.SetValidators("/r.bin", "\"v\"", "");
  SetServers({Domain(server)});
  const std::string target = m_files.File("gone/r.bin");
  HttpRequestInfo request = Record(target, true);
  EXPECT_FALSE(m_pWork->DownloadFileWithResumable(request));
  EXPECT_EQ(Entries(m_files.File("gone")), StringList{});
  // A validator left beside a partial file that is gone is not used and is removed.
  m_files.Write("gone/.r.bin.validator", "1:2:3:0.0 \"v\"\n");
  server.AddFile("/r.bin.md5", CHttpTestServer::Md5Hex(content));
  server.ClearRequests();
  HttpRequestInfo again = Record(target, true);
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(again));
  EXPECT_FALSE(server.RequestsTo("/r.bin")[0].HasHeader("If-Range"));
  EXPECT_EQ(Entries(m_files.File("gone")), (StringList{".r.bin.validator", "r.bin"}));
  // The validator there now is the new file's own.
  const std::string kept = TempDir::Read(m_files.File("gone/.r.bin.validator"));
  EXPECT_EQ(kept.find("1:2:3:"), std::string::npos) << kept;
  EXPECT_NE(kept.find(" \"v\"\n"), std::string::npos) << kept;
}

// A server that holds every 206 to 100,000 bytes: the call goes on while its time limit lasts
// (70 answers here), each answer bringing the file closer, and the result is verified.
TEST_F(ResumeTest, AServerThatHoldsItsAnswersShortIsAskedUntilTheFileIsWhole) {
  const std::string content = Pattern(7000000, 41);
  CHttpTestServer server;
  server.AddFileWithMd5("/r.bin", content);
  Behaviour held;
  held.nMaxRangeBytes = 100000;
  server.SetBehaviour("/r.bin", held);
  SetServers({Domain(server)});
  const std::string target = m_files.Write("held/r.bin", content.substr(0, 1000));
  HttpRequestInfo request = Record(target, true);
  request.nTimeout = 60000;
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(request));
  EXPECT_TRUE(request.bMd5Verified);
  EXPECT_EQ(server.RequestCount("/r.bin"), 70u);
  EXPECT_TRUE(TempDir::Read(target) == content);
}

// The last check of a resumable download comes after its verification: a file put at the
// target's name while the companion is fetched is never reported as the verified download (and
// is left as it was put, as is the renamed partial file).
TEST_F(ResumeTest, TheTargetIsCheckedAgainAfterItsVerification) {
  const std::string content = Pattern(150000, 51);
  CHttpTestServer server;
  server.AddFile("/r.bin", content);
  const std::string target = m_files.File("swap/r.bin");
  const std::string moved = m_files.File("swap/moved.bin");
  server.OnGet("/r.bin.md5", [&](const RecordedRequest&) {
    std::rename(target.c_str(), moved.c_str());
    m_files.Write("swap/r.bin", "planted while the companion was fetched");
    RigResponse r;
    r.strBody = CHttpTestServer::Md5Hex(content);
    return r;
  });
  SetServers({Domain(server)});
  HttpRequestInfo request = Record(target, true);
  EXPECT_FALSE(m_pWork->DownloadFileWithResumable(request));
  EXPECT_EQ(request.nFileErrorCode, ESTALE);
  EXPECT_TRUE(m_log.Contains("the target file " + target + " was replaced during the download"));
  EXPECT_EQ(TempDir::Read(target), "planted while the companion was fetched");
  EXPECT_TRUE(TempDir::Read(moved) == content);
  EXPECT_NE(Inode(target), Inode(moved));
}

// A 206 that ends before the total is continued within the call; the call succeeds only when
// the file holds exactly the total. A server that stops after a short 206 leaves a true prefix
// (no companion is fetched for an incomplete file) that the next call continues.
TEST_F(PipelineTest, ShortPartialAnswersAreContinued) {
  const std::string content = Pattern(300000);
  const uint64_t kChunk = 100000;
  CHttpTestServer server;
  server.AddFile("/s.bin.md5", CHttpTestServer::Md5Hex(content));
  std::atomic<int> answers{0};
  std::atomic<int> failAfter{1000};
  server.OnGet("/s.bin", [&](const RecordedRequest& r) {
    RigResponse response;
    response.strContentType = "application/octet-stream";
    uint64_t first = 0;
    int64_t last = -1;
    if (answers++ >= failAfter.load()) {
      response.nStatus = 500;
      return response;
    }
    if (!ParseRange(r.Header("Range"), first, last) || first >= content.size()) {
      response.strBody = content;
      return response;
    }
    const uint64_t end = std::min<uint64_t>(first + kChunk, content.size());
    response.nStatus = 206;
    response.strBody = content.substr(first, end - first);
    response.vecHeaders.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                        std::to_string(end - 1) + "/" +
                                                        std::to_string(content.size())});
    return response;
  });
  SetServers({Domain(server)});
  const std::string target = m_files.Write("short/s.bin", content.substr(0, 1000));

  HttpRequestInfo whole = Record(CallerUrl("/s.bin"), target);
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(whole));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
  EXPECT_TRUE(whole.bMd5Verified);
  StringList ranges;
  for (const RecordedRequest& r : server.RequestsTo("/s.bin")) ranges.push_back(r.Header("Range"));
  EXPECT_EQ(ranges, (StringList{"bytes=1000-", "bytes=101000-", "bytes=201000-"}));

  // One short answer, then the server fails: the prefix stays, nothing is verified or removed.
  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, content.substr(0, 1000), false));
  server.ClearRequests();
  answers = 0;
  failAfter = 1;
  HttpRequestInfo cut = Record(CallerUrl("/s.bin"), target);
  EXPECT_FALSE(m_pWork->DownloadFileWithResumable(cut));
  EXPECT_EQ(TempDir::Read(target), content.substr(0, 101000));
  EXPECT_EQ(server.RequestCount("/s.bin.md5"), 0u);

  // The next call continues from there.
  answers = 0;
  failAfter = 1000;
  HttpRequestInfo rest = Record(CallerUrl("/s.bin"), target);
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(rest));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
}

// A resumable download whose server sends the whole file again (200) over a partial file puts
// the new content beside it: a wrong restart leaves the partial file as it was, a right one
// replaces it, keeping its mode.
TEST_F(PipelineTest, ResumableRestartReplacesThePartialOnlyWhenVerified) {
  const std::string content = Pattern(120000);
  CHttpTestServer wrong, right;
  Behaviour ignoreRange;
  ignoreRange.bIgnoreRange = true;
  wrong.AddFileWithMd5("/r.bin", Pattern(120000, 5));
  wrong.AddFile("/r.bin.md5", CHttpTestServer::Md5Hex(content));
  wrong.SetDefaultBehaviour(ignoreRange);
  right.AddFileWithMd5("/r.bin", content);
  right.SetDefaultBehaviour(ignoreRange);
  const std::string target = m_files.Write("restart/r.bin", content.substr(0, 7000));
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);

  SetServers({Domain(wrong)});
  HttpRequestInfo rejected = Record(CallerUrl("/r.bin"), target);
  EXPECT_FALSE(m_pWork->DownloadFileWithResumable(rejected));
  EXPECT_EQ(TempDir::Read(target), content.substr(0, 7000));
  EXPECT_EQ(Entries(m_files.File("restart")), StringList{"r.bin"});

  SetServers({Domain(right)});
  HttpRequestInfo accepted = Record(CallerUrl("/r.bin"), target);
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(accepted));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
  EXPECT_EQ(ModeOf(target), 0604u);
  EXPECT_EQ(Entries(m_files.File("restart")), StringList{"r.bin"});
}

// Whether a call verifies is what the caller asks at that call: a record that an earlier call
// left verified (or whose earlier call failed) is verified again, for every kind.
TEST_F(TransferDownloadTest, EveryCallVerifiesItsOwnContent) {
  CHttpTestServer server;
  server.AddFile("/f", "content");
  server.AddFile("/f.md5", "ffffffffffffffffffffffffffffffff");
  SetServers({Domain(server)});

  HttpRequestInfo verified(CallerUrl("/f"), 5000, true, true, true, "");
  verified.bMd5Verified = true;
  verified.strMd5 = "0123456789abcdef0123456789abcdef";
  EXPECT_FALSE(m_pWork->DownLoadBuffer(verified));
  EXPECT_EQ(Received(server), (StringList{"GET /f", "GET /f.md5"}));
  EXPECT_FALSE(verified.bMd5Verified);
  EXPECT_EQ(verified.strMd5, "");

  for (const KindInfo& kind : kKinds) {
    if (!kind.bDirect) continue;
    SCOPED_TRACE(kind.name);
    const std::string target = m_files.File(std::string("again-") + kind.name);
    HttpRequestInfo request(CallerUrl("/f"), 5000, true, true, true, target);
    request.bMd5Verified = true;
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      server.ClearRequests();
      bool ok = false;
      switch (kind.eKind) {
        case EKind::kRange:
          ok = m_pWork->DownLoadRangeFile(request);
          break;
        case EKind::kResumable:
          ok = m_pWork->DownloadFileWithResumable(request);
          break;
        default:
          ok = m_pWork->DownLoadFileWithMaxSpeed(request);
          break;
      }
      EXPECT_FALSE(ok);
      EXPECT_TRUE(request.bCheckMd5);  // a failed call leaves the caller's ask as it was
      EXPECT_FALSE(request.bMd5Verified);
      EXPECT_EQ(server.RequestCount("/f.md5"), 1u);
      EXPECT_FALSE(vek::CFileUtil::IsFile(target));
    }
  }
}

}  // namespace
}  // namespace nivextest
