// File downloads with MD5 verification, end to end against the rig: each download kind with a
// matching, a mismatching and a missing companion, misbehaving servers, the target's directory,
// the error integers of DownLoadFileWithErrCode, and what happens to an existing target.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "support/Pattern.h"
#include "vek/FileUtil.h"
#include "vek/ToolUtil.h"

namespace nivextest {
namespace {

class TransferDownloadTest : public TransferTest {
 protected:
  bool Download(EKind kind, const std::string& url, const std::string& target, bool checkMd5,
                unsigned int timeout = 5000) {
    return DownloadByKind(*m_pWork, kind, url, target, checkMd5, timeout);
  }
};

// Every kind with a matching, a mismatching and a missing companion file. A companion that
// holds the right MD5 followed by more text (a file name, as md5sum writes it) is no match. After
// a content that failed its companion the thread's last error is EBADMSG; after a missing
// companion it is the companion request's own (ENOENT for its 404).
TEST_F(TransferDownloadTest, EachKindAgainstItsCompanion) {
  CHttpTestServer server;
  const std::string content = Pattern(200000);
  const std::string md5 = CHttpTestServer::Md5Hex(content);
  server.AddFileWithMd5("/match.bin", content);
  server.AddFile("/mismatch.bin", content);
  server.AddFile("/mismatch.bin.md5", "ffffffffffffffffffffffffffffffff\n");
  server.AddFile("/named.bin", content);
  server.AddFile("/named.bin.md5", md5 + "  named.bin\n");
  server.AddFile("/missing.bin", content);
  SetServers({Domain(server)});

  enum class ECompanion { kMatch, kMismatch, kMissing };
  const struct {
    ECompanion eCompanion;
    const char* path;
    std::string expected;  // the companion's text as the mismatch line shows it
  } companions[] = {{ECompanion::kMatch, "/match.bin", ""},
                    {ECompanion::kMismatch, "/mismatch.bin", "ffffffffffffffffffffffffffffffff"},
                    {ECompanion::kMismatch, "/named.bin", md5 + "  named.bin"},
                    {ECompanion::kMissing, "/missing.bin", ""}};
  for (const KindInfo& kind : kKinds) {
    for (const auto& c : companions) {
      SCOPED_TRACE(std::string(kind.name) + " " + c.path);
      m_log.Clear();
      const std::string target = m_files.File(std::string(kind.name) + c.path);
      vek::CToolUtil::SetLastErrorCode(0);
      const bool ok = Download(kind.eKind, CallerUrl(c.path), target, true);
      EXPECT_EQ(ok, c.eCompanion == ECompanion::kMatch);
      if (c.eCompanion == ECompanion::kMismatch) {
        EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), EBADMSG);
      } else if (c.eCompanion == ECompanion::kMissing) {
        EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ENOENT);
      }
      // Only the resumable download keeps a file whose companion could not be fetched.
      const bool kept = c.eCompanion == ECompanion::kMatch ||
                        (c.eCompanion == ECompanion::kMissing && kind.eKind == EKind::kResumable);
      EXPECT_EQ(vek::CFileUtil::IsFile(target), kept);
      if (kept) {
        EXPECT_EQ(TempDir::Read(target), content);
      }
      if (c.eCompanion == ECompanion::kMismatch) {
        EXPECT_TRUE(m_log.Has(
            3, "verify md5 fail, expect md5 is " + c.expected + ", response buffer md5 is " + md5));
      }
      if (c.eCompanion != ECompanion::kMatch && kind.bDirect && kind.eKind != EKind::kResumable) {
        EXPECT_TRUE(m_log.Has(3, "CheckDownLoadFileMd5 Fail " + target));
      }
      if (c.eCompanion != ECompanion::kMatch && !kind.bDirect) {
        EXPECT_TRUE(m_log.Has(2, "downLoad file fail"));
      }
    }
  }
  // Nothing but the kept targets is left (no staging or temporary file).
  for (const KindInfo& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const StringList expected = kind.eKind == EKind::kResumable
                                    ? StringList{"match.bin", "missing.bin"}
                                    : StringList{"match.bin"};
    EXPECT_EQ(Entries(m_files.File(kind.name)), expected);
  }
}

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
