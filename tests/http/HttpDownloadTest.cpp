// File downloads, end to end against the rig: each kind's lines on success, refusal and failure,
// misbehaving servers, the resumable kind's partial file, the error integers of
// DownLoadFileWithErrCode, the caller's header lines, an existing target and its mode, and ranged
// servers whose parts are wrong, late or short.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "support/Pattern.h"
#include "vek/FileUtil.h"
#include "vek/ToolUtil.h"

namespace nivextest {
namespace {

TEST_F(TransferDownloadTest, SuccessAndRefusalLinesOfEachKind) {
  CHttpTestServer server;
  server.AddFileWithMd5("/f", "content");
  SetServers({Domain(server)});
  const std::string blocker = m_files.Write("blocker", "a file where a directory should be");
  const std::string blockedDir = blocker + "/sub";
  const struct {
    EKind eKind;
    std::string success;
    int nRefusalLevel;
    std::string argsEmpty;
    std::string makeDirFail;
  } cases[] = {
      {EKind::kMemory, "DownLoadFile ok " + m_files.File("memory/f"), 2, "DownLoadFile Args Empty",
       "MakeDirPath Fail " + blockedDir},
      {EKind::kRange, "download range file success", 3, "DownLoadRangeFile Args Empty",
       "MakeDirPath Fail " + blockedDir},
      {EKind::kResumable, "resumable download file success", 3,
       "DownloadFileWithResumable Args Empty", "MakeDirPath Fail " + blockedDir},
      {EKind::kMaxSpeed, "DownLoadFileWithMaxSpeed, DownLoadFile ok " + m_files.File("maxspeed/f"),
       2, "DownLoadFileWithMaxSpeed Args Empty",
       "DownLoadFileWithMaxSpeed, MakeDirPath Fail " + blockedDir},
  };
  const char* dirs[] = {"memory", "range", "resumable", "maxspeed"};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(dirs[i]);
    // A target in directories that do not exist yet: they are made.
    const std::string target = m_files.File(std::string(dirs[i++]) + "/f");
    m_log.Clear();
    ASSERT_TRUE(Download(c.eKind, CallerUrl("/f"), target, true));
    EXPECT_EQ(TempDir::Read(target), "content");
    EXPECT_TRUE(m_log.Has(4, c.success));
    if (c.eKind == EKind::kMaxSpeed) {
      EXPECT_TRUE(m_log.Has(4, "start DownLoadFileWithMaxSpeed caller.invalid/f"));
    }

    // Empty URL or empty file path: refused before any request.
    server.ClearRequests();
    m_log.Clear();
    EXPECT_FALSE(Download(c.eKind, "", target, true));
    EXPECT_FALSE(Download(c.eKind, CallerUrl("/f"), "", true));
    EXPECT_EQ(m_log.Count(c.argsEmpty), 2u);
    EXPECT_TRUE(m_log.Has(c.nRefusalLevel, c.argsEmpty));
    EXPECT_EQ(server.RequestCount(), 0u);

    // A directory that cannot be made: the direct kinds refuse before the transfer, the
    // through-memory kind after it.
    m_log.Clear();
    EXPECT_FALSE(Download(c.eKind, CallerUrl("/f"), blockedDir + "/f", true));
    EXPECT_TRUE(m_log.Has(c.nRefusalLevel, c.makeDirFail));
    EXPECT_EQ(server.RequestCount("/f"), c.eKind == EKind::kMemory ? 1u : 0u);
  }
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
}

// A transfer that fails on every server: each direct kind says so at its level, and the
// speed-limited one also names the file and the system's error code of the failure.
TEST_F(TransferDownloadTest, FailedTransferLinesOfTheDirectKinds) {
  CHttpTestServer server;  // holds no file: every GET is answered 404
  SetServers({Domain(server)});
  const struct {
    EKind eKind;
    int nLevel;
    const char* line;
  } cases[] = {
      {EKind::kRange, 3, "download range file fail"},
      {EKind::kResumable, 3, "resumable download file fail"},
      {EKind::kMaxSpeed, 2, "DownLoadFileWithMaxSpeed, downLoad file fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    m_log.Clear();
    const std::string target = m_files.File("absent-" + std::to_string(static_cast<int>(c.eKind)));
    HttpRequestInfo request(CallerUrl("/absent.bin"), 5000, true, true, true, target);
    EXPECT_FALSE(DownloadRecord(*m_pWork, c.eKind, request));
    EXPECT_TRUE(m_log.Has(c.nLevel, c.line));
    if (c.eKind == EKind::kMaxSpeed) {
      EXPECT_EQ(request.nErrorCode, ENOENT);  // the 404
      EXPECT_TRUE(m_log.Has(
          2, "HttpMaxSpeedGetToFile " + target + " fail, error code is " + std::to_string(ENOENT)));
    }
  }
}

// A server that misbehaves never produces a target file; the next server is tried.
TEST_F(TransferDownloadTest, MisbehavingServerIsFollowedByTheNextOne) {
  const std::string content = Pattern(120000);
  Behaviour closeMidBody;
  closeMidBody.nCloseAfterBytes = 50000;
  Behaviour stall;  // longer than the transfer time limit below
  stall.nStallMs = 2000;
  stall.nStallAtByte = 1000;
  Behaviour notFound;
  notFound.nStatus = 404;
  Behaviour serverError;
  serverError.nStatus = 500;
  Behaviour errorPage;
  errorPage.nStatus = 503;
  errorPage.strStatusBody = "<html><body>maintenance</body></html>";
  Behaviour pageWith200;
  pageWith200.nStatus = 200;
  pageWith200.strStatusBody = "<html><body>please log in</body></html>";
  const struct {
    const char* name;
    Behaviour behaviour;
    bool bDirectToo;  // a transfer failure, which the direct kinds see as well
  } cases[] = {
      {"close mid-body", closeMidBody, true},
      {"stall", stall, true},
      {"404", notFound, true},
      {"500", serverError, true},
      {"html error page", errorPage, true},
      {"html page with 200", pageWith200, false},
  };
  for (const KindInfo& kind : kKinds) {
    for (const auto& c : cases) {
      if (kind.bDirect && !c.bDirectToo) continue;
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      CHttpTestServer bad, good;
      bad.AddFileWithMd5("/f.bin", content);
      bad.SetBehaviour("/f.bin", c.behaviour);
      good.AddFileWithMd5("/f.bin", content);

      // Alone, the misbehaving server leaves no target (the resumable kind its partial file).
      SetServers({Domain(bad)});
      m_pWork->CleanHttpCache();
      const std::string target = m_files.File(std::string(kind.name) + "/" + c.name);
      EXPECT_FALSE(Download(kind.eKind, CallerUrl("/f.bin"), target, true, 600));
      if (kind.eKind != EKind::kResumable) {
        EXPECT_FALSE(vek::CFileUtil::IsFile(target));
      }
      vek::CFileUtil::RemoveFile(target);

      // Followed by a good server, the download succeeds with the right content.
      SetServers({Domain(bad), Domain(good)});
      m_pWork->CleanHttpCache();
      EXPECT_TRUE(Download(kind.eKind, CallerUrl("/f.bin"), target, true, 600));
      EXPECT_EQ(TempDir::Read(target), content);
      EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(good));
      EXPECT_GE(good.RequestCount("/f.bin"), 1u);
    }
  }
}

// The resumable download keeps what it received and continues from there on the next call.
TEST_F(TransferDownloadTest, ResumableDownloadContinuesItsPartialFile) {
  const std::string content = Pattern(400000);
  CHttpTestServer server;
  server.AddFileWithMd5("/r.bin", content);
  Behaviour closeOnce;
  closeOnce.nCloseAfterBytes = 150000;
  closeOnce.nTimes = 1;
  server.SetBehaviour("/r.bin", closeOnce);
  SetServers({Domain(server)});
  const std::string target = m_files.File("r.bin");

  HttpRequestInfo first(CallerUrl("/r.bin"), 5000, true, true, true, target);
  EXPECT_FALSE(m_pWork->DownloadFileWithResumable(first));
  EXPECT_TRUE(m_log.Has(3, "resumable download file fail"));
  EXPECT_TRUE(first.bCheckMd5);  // the caller's ask stays on the record
  const int64_t partial = vek::CFileUtil::GetFileSize(target);
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, int64_t(content.size()));

  HttpRequestInfo second(CallerUrl("/r.bin"), 5000, true, true, true, target);
  ASSERT_TRUE(m_pWork->DownloadFileWithResumable(second));
  EXPECT_EQ(TempDir::Read(target), content);
  const std::vector<RecordedRequest> got = server.RequestsTo("/r.bin");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.back().Header("Range"), "bytes=" + std::to_string(partial) + "-");
  // Verified like every kind: the record holds the digest of the whole file.
  EXPECT_TRUE(second.bMd5Verified);
  EXPECT_EQ(second.strMd5, CHttpTestServer::Md5Hex(content));
}

// A download that fails, or whose content fails verification, never costs an existing target
// its content, except the resumable kind, which removes a file whose MD5 differs.
TEST_F(TransferDownloadTest, ExistingTargetSurvivesFailedDownloads) {
  CHttpTestServer server;
  const std::string content = Pattern(50000);
  server.AddFile("/lie.bin", content);
  server.AddFile("/lie.bin.md5", "ffffffffffffffffffffffffffffffff");
  server.AddFile("/nomd5.bin", content);
  SetServers({Domain(server)});
  const struct {
    const char* path;
    const char* name;
  } cases[] = {{"/lie.bin", "mismatching companion"},
               {"/nomd5.bin", "missing companion"},
               {"/absent.bin", "failed transfer"}};
  for (const KindInfo& kind : kKinds) {
    if (kind.eKind == EKind::kResumable) continue;  // it would continue the existing file
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + c.name);
      const std::string target = m_files.Write(std::string(kind.name) + c.path, "good old file");
      EXPECT_FALSE(Download(kind.eKind, CallerUrl(c.path), target, true));
      EXPECT_EQ(TempDir::Read(target), "good old file");
    }
  }
  // No staging or temporary file is left beside the targets.
  for (const KindInfo& kind : kKinds) {
    if (kind.eKind == EKind::kResumable) continue;
    EXPECT_EQ(Entries(m_files.File(kind.name)), (StringList{"absent.bin", "lie.bin", "nomd5.bin"}));
  }
}

// The argument form hands out the HTTP code and, twice, the error code of a failed write.
TEST_F(TransferDownloadTest, ErrCodeIntegersAfterFailedWriteAndFailedTransfer) {
  CHttpTestServer server;
  server.AddFileWithMd5("/f", "content");
  SetServers({Domain(server)});
  // A directory where the file should go: the write fails.
  const std::string dirTarget = m_files.File("is-a-dir");
  ASSERT_TRUE(vek::CDirUtil::MakeDirPath(dirTarget));

  int httpCode = 7, error1 = 7, error2 = 7;
  EXPECT_FALSE(m_pWork->DownLoadFileWithErrCode(CallerUrl("/f"), dirTarget, httpCode, error1,
                                                error2, 5000, true, true, true));
  EXPECT_EQ(httpCode, 200);
  EXPECT_GT(error1, 0);
  EXPECT_EQ(error2, error1);
  EXPECT_TRUE(
      m_log.Has(2, "WriteNewFile " + dirTarget + " fail, error code is " + std::to_string(error1)));
  EXPECT_TRUE(vek::CDirUtil::IsDir(dirTarget));

  httpCode = error1 = error2 = 7;
  EXPECT_FALSE(m_pWork->DownLoadFileWithErrCode(CallerUrl("/absent"), m_files.File("a"), httpCode,
                                                error1, error2, 5000, true, true, true));
  EXPECT_EQ(httpCode, 404);
  EXPECT_EQ(error1, -1);
  EXPECT_EQ(error2, -1);
}

// The caller's header lines go with the download, followed by the identity header.
TEST_F(TransferDownloadTest, DownLoadFileWithHeaderSendsCallersLinesThenIdentity) {
  WriteUuid("0E1F2A3B-0A1B-2C3D-4E5F-6A7B8C9D0E1F");
  CHttpTestServer server;
  server.AddFileWithMd5("/f", "content");
  SetServers({Domain(server)});
  ASSERT_TRUE(m_pWork->DownLoadFileWithHeader(CallerUrl("/f"), m_files.File("f"),
                                              {"X-First: 1", "X-Second: 2"}, 5000, true, true));
  // Both the content and its companion request carry them (the server's record does not keep
  // the order of header lines; the record's order is checked with the POSTs).
  for (const RecordedRequest& r : server.Requests()) {
    SCOPED_TRACE(r.strPath);
    StringList seen;
    for (const auto& h : r.vecHeaders) {
      if (h.first.compare(0, 2, "X-") == 0 || h.first == "x-nivex-uuid") {
        seen.push_back(h.first + ": " + h.second);
      }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (StringList{"X-First: 1", "X-Second: 2",
                                "x-nivex-uuid: 0E1F2A3B-0A1B-2C3D-4E5F-6A7B8C9D0E1F"}));
  }
  EXPECT_EQ(Received(server), (StringList{"GET /f", "GET /f.md5"}));
}

// An existing target keeps its mode without set-uid, set-gid and sticky bits (and, for root,
// its owner and group); a new one gets 0644 less the umask. A failed download changes neither.
TEST_F(PipelineTest, TargetsKeepTheirModeAndOwner) {
  const std::string content = Pattern(150000);
  CHttpTestServer server;
  server.AddFileWithMd5("/m.bin", content);
  server.AddFile("/bad.bin", content);
  server.AddFile("/bad.bin.md5", "ffffffffffffffffffffffffffffffff");
  SetServers({Domain(server)});
  const bool root = ::geteuid() == 0;
  for (const KindInfo& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string dir = std::string("mode/") + kind.name;
    // The resumable kind's existing file is its partial download.
    const std::string old = kind.eKind == EKind::kResumable ? content.substr(0, 5000) : "old";
    const std::string target = m_files.Write(dir + "/kept", old);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 0, 65534), 0);
    }
    ASSERT_EQ(::chmod(target.c_str(), 04755), 0);  // after chown, which would clear the bit
    HttpRequestInfo request = Record(CallerUrl("/m.bin"), target);
    ASSERT_TRUE(DownloadRecord(*m_pWork, kind.eKind, request));
    EXPECT_EQ(Md5OfFile(target), Md5(content));
    EXPECT_EQ(ModeOf(target), 0755u);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    if (root) {
      EXPECT_EQ(st.st_gid, 65534u);
    }

    const mode_t previous = ::umask(027);
    const std::string fresh = m_files.File(dir + "/fresh");
    HttpRequestInfo created = Record(CallerUrl("/m.bin"), fresh);
    const bool ok = DownloadRecord(*m_pWork, kind.eKind, created);
    ::umask(previous);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ModeOf(fresh), 0640u);

    if (kind.eKind != EKind::kResumable) {
      const std::string failed = m_files.Write(dir + "/failed", "good old");
      ASSERT_EQ(::chmod(failed.c_str(), 0700), 0);
      HttpRequestInfo bad = Record(CallerUrl("/bad.bin"), failed);
      EXPECT_FALSE(DownloadRecord(*m_pWork, kind.eKind, bad));
      EXPECT_EQ(TempDir::Read(failed), "good old");
      EXPECT_EQ(ModeOf(failed), 0700u);
    }
    // Nothing but the targets stays in the directory.
    const StringList expected = kind.eKind == EKind::kResumable
                                    ? StringList{"fresh", "kept"}
                                    : StringList{"failed", "fresh", "kept"};
    EXPECT_EQ(Entries(m_files.File(dir)), expected);
  }
}

// A ranged server whose later parts name another range than asked (the start off by one, the
// end right) is read again as one stream, and the download is whole and verified.
TEST_F(PipelineTest, RangedPartWithWrongStartFallsBackToOneStream) {
  const std::string content = Pattern(6 << 20);
  CHttpTestServer server;
  server.AddFile("/big.bin.md5", CHttpTestServer::Md5Hex(content));
  server.OnGet("/big.bin", [&content](const RecordedRequest& r) {
    RigResponse response;
    response.strContentType = "application/octet-stream";
    uint64_t first = 0;
    int64_t last = -1;
    if (!ParseRange(r.Header("Range"), first, last)) {
      response.strBody = content;
      return response;
    }
    const uint64_t end = last < 0
                             ? content.size() - 1
                             : std::min<uint64_t>(static_cast<uint64_t>(last), content.size() - 1);
    const uint64_t claimed = first == 0 ? 0 : first + 1;
    response.nStatus = 206;
    response.strBody = content.substr(claimed, end - claimed + 1);
    response.vecHeaders.push_back({"Content-Range", "bytes " + std::to_string(claimed) + "-" +
                                                        std::to_string(end) + "/" +
                                                        std::to_string(content.size())});
    return response;
  });
  SetServers({Domain(server)});
  const std::string target = m_files.File("ranged/big.bin");
  HttpRequestInfo request = Record(CallerUrl("/big.bin"), target);
  request.nTimeout = 20000;
  ASSERT_TRUE(m_pWork->DownLoadRangeFile(request));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
  EXPECT_TRUE(request.bMd5Verified);
  const std::vector<RecordedRequest> got = server.RequestsTo("/big.bin");
  ASSERT_FALSE(got.empty());
  // One stream, after the ranged requests. Parts in flight when the refusal stopped them may be
  // recorded by the server after the stream's request, so the stream need not be the last.
  EXPECT_NE(got.front().Header("Range"), "");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const RecordedRequest& r) { return r.Header("Range").empty(); }),
            1);
  EXPECT_EQ(Entries(m_files.File("ranged")), StringList{"big.bin"});
}

// A ranged download whose later part arrives before an earlier one (the server holds the part
// at 4 MiB back): the digest is made of the file as far as it is complete, never over a gap not
// written yet, so the download is verified and whole.
TEST_F(PipelineTest, RangedPartsFinishingOutOfOrderAreDigestedInOrder) {
  const std::string content = Pattern(10 << 20);
  const uint64_t kHeld = 4 << 20;
  CHttpTestServer server;
  server.AddFile("/big.bin.md5", Md5(content));
  std::mutex lock;
  std::vector<uint64_t> finished;  // guarded by lock: the parts' first bytes as they were answered
  server.OnGet("/big.bin", RangedServer(content, [&](uint64_t first, int64_t last) {
                 if (first == kHeld) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                 std::lock_guard<std::mutex> guard(lock);
                 finished.push_back(first);
                 return RangedAnswer(content, first, last);
               }));
  SetServers({Domain(server)});
  const std::string target = m_files.File("order/big.bin");
  HttpRequestInfo request = Record(CallerUrl("/big.bin"), target);
  request.nTimeout = 20000;
  ASSERT_TRUE(m_pWork->DownLoadRangeFile(request));
  EXPECT_TRUE(request.bMd5Verified);
  EXPECT_EQ(request.strMd5, Md5(content));
  EXPECT_EQ(Md5OfFile(target), Md5(content));
  // The premise: a part after the held one was answered before it.
  std::lock_guard<std::mutex> guard(lock);
  const auto held = std::find(finished.begin(), finished.end(), kHeld);
  ASSERT_NE(held, finished.end());
  EXPECT_TRUE(std::any_of(finished.begin(), held, [&](uint64_t f) { return f > kHeld; }))
      << ::testing::PrintToString(finished);
}

// A 206 whose body is shorter than its Content-Range never counts as complete: with no MD5 check
// to notice, the file would hold zeros where the rest of that part belongs. The download fails
// on that part and writes no file.
TEST_F(PipelineTest, ShortRangedPartIsNeverComplete) {
  const std::string content = Pattern(8 << 20);
  const uint64_t kShort = 4 << 20;
  CHttpTestServer server;
  std::atomic<int> shortAnswers{0};
  server.OnGet("/big.bin", RangedServer(content, [&](uint64_t first, int64_t last) {
                 if (first != kShort) return RangedAnswer(content, first, last);
                 ++shortAnswers;
                 return RangedAnswer(content, first, last, 1000);
               }));
  SetServers({Domain(server)});
  const std::string target = m_files.File("short/big.bin");
  HttpRequestInfo request = Record(CallerUrl("/big.bin"), target, false);
  request.nTimeout = 20000;
  EXPECT_FALSE(m_pWork->DownLoadRangeFile(request));
  EXPECT_GE(shortAnswers.load(), 1);
  EXPECT_TRUE(m_log.Contains("answer is shorter than its range"));
  EXPECT_EQ(Entries(m_files.File("short")), StringList{});
}

}  // namespace
}  // namespace nivextest
