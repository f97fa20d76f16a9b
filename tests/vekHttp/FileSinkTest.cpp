// What every download into a file shares: the size a server announces is checked against the free
// space of the target's file system before the engine writes by it, so a lie cannot fill the
// disk. (Sizes beyond any download are refused as well: tests/security/HostileServerTest.cpp.)
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "EngineFixture.h"
#include "rig/RawHttpServer.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::CRawHttpServer;
using nivextest::LogCapture;
using nivextest::RecordedRequest;
using nivextest::TempDir;

TEST_F(EngineTest, AnnouncedSizeBeyondTheFreeSpaceIsRefusedBeforeItIsWritten) {
  struct statvfs fs;
  ASSERT_EQ(::statvfs(m_dir.Path().c_str(), &fs), 0);
  const uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  const uint64_t claim = blocks * static_cast<uint64_t>(fs.f_frsize) + (1ull << 30);
  if (claim >= (1ull << 40)) GTEST_SKIP() << "the file system is larger than any download";
  const std::string size = std::to_string(claim);
  constexpr uint64_t kFirstRange = 4ull << 20;  // the ranged download's first part
  // Whatever is asked, the answer claims more than the disk holds: the whole file, or its first
  // range of the claimed size.
  CRawHttpServer liar([&](const RecordedRequest& request) {
    if (!request.HasHeader("Range")) {
      return CRawHttpServer::Answer("200 OK", {"Content-Length: " + size}, std::string(1000, 'x'));
    }
    return CRawHttpServer::Answer(
        "206 Partial Content",
        {"Content-Range: bytes 0-" + std::to_string(kFirstRange - 1) + "/" + size,
         "Content-Length: " + std::to_string(kFirstRange)},
        std::string(kFirstRange, 'x'));
  });
  ASSERT_TRUE(liar.IsRunning());
  const std::string line =
      "announced size " + size + " is more than the free space of the target's file system";

  struct Kind {
    const char* name;
    bool (vek::CHttpUtil::*run)(vek::HttpUtilInfo&);
  };
  const Kind kinds[] = {
      {"HttpGetToFile", &vek::CHttpUtil::HttpGetToFile},
      {"HttpMaxSpeedGetToFile", &vek::CHttpUtil::HttpMaxSpeedGetToFile},
      {"HttpRangeGetToFile", &vek::CHttpUtil::HttpRangeGetToFile},
      {"HttpResumableGetToFile", &vek::CHttpUtil::HttpResumableGetToFile},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    LogCapture log;
    vek::HttpUtilInfo info = Info(liar.Url("/huge.bin"), m_dir.File("huge.bin"));
    EXPECT_FALSE((m_engine.*kind.run)(info));
    EXPECT_EQ(info.nCurlCode, 63);  // CURLE_FILESIZE_EXCEEDED
    EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ENOSPC);
    EXPECT_TRUE(log.Contains(line));
    // Nothing of the claim is on disk: no target, no staging file, at most an empty partial file.
    for (const std::string& name : DirEntries()) {
      EXPECT_EQ(name, "huge.bin");
      EXPECT_EQ(TempDir::Read(m_dir.File(name)), "");
    }
    std::filesystem::remove(m_dir.File("huge.bin"));
  }
}
