// Servers that fail in the middle of a download, for every download kind of the HTTP work: one
// that drops the connection, one that dies (stops) while it sends, and one that stalls. Whatever
// happens, the call ends within its time limit and reports failure, an existing target keeps
// its old content, no temporary file is left beside it, and the resumable download keeps what
// arrived and later continues from there.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "FaultSupport.h"
#include "rig/HttpTestServer.h"
#include "vek/HttpUtil.h"

namespace nivextest {
namespace {

const char kOld[] = "the old content of the target";

class DownloadFaultTest : public FaultTest {
 protected:
  // Runs kind against url with a fresh target directory and checks what every failure must
  // leave behind. Returns the elapsed seconds.
  double RunAndCheckFailure(const DownloadKind& kind, const std::string& url,
                            const std::string& content, uint32_t timeoutMs,
                            const std::string& dir) {
    const std::string target = dir + "/target.bin";
    if (kind.bFile && !kind.bKeepsPartial) {
      m_files.Write(dir.substr(m_files.Path().size() + 1) + "/target.bin", kOld);
    }
    std::string out = "before";
    const auto start = std::chrono::steady_clock::now();
    const bool ok = kind.run(*m_pWork, url, target, timeoutMs, out);
    const double elapsed = SecondsSince(start);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "before") << "a failed download changes no out string";
    if (kind.bFile) {
      const std::vector<std::string> names = ListDir(dir);
      if (kind.bKeepsPartial) {
        // What arrived stays, as a true prefix of the content.
        const std::string partial = TempDir::Read(target);
        EXPECT_LT(partial.size(), content.size());
        EXPECT_EQ(content.compare(0, partial.size(), partial), 0) << "partial file is no prefix";
        EXPECT_LE(names.size(), 1u);
      } else {
        EXPECT_EQ(TempDir::Read(target), kOld) << "the old target must survive";
        EXPECT_EQ(names, std::vector<std::string>{"target.bin"}) << "a temporary file was left";
      }
    }
    return elapsed;
  }
};

TEST_F(DownloadFaultTest, ConnectionDroppedMidBodyOnEveryKind) {
  const std::string content = Pattern(3 << 20, 1);
  for (const DownloadKind& kind : AllDownloadKinds()) {
    SCOPED_TRACE(kind.name);
    CHttpTestServer server;
    ASSERT_TRUE(server.IsRunning());
    server.AddFile("/f.bin", content);
    Behaviour drop;
    drop.nCloseAfterBytes = 100000;
    server.SetBehaviour("/f.bin", drop);
    const std::string dir = m_files.File(kind.name);
    const double elapsed = RunAndCheckFailure(kind, server.Url("/f.bin"), content, 20000, dir);
    EXPECT_LT(elapsed, 15.0);
    EXPECT_GE(server.RequestCount("/f.bin"), 1u);
  }
}

TEST_F(DownloadFaultTest, ServerStoppedWhileSendingOnEveryKindAndResumeContinues) {
  const std::string content = Pattern(2 << 20, 2);
  for (const DownloadKind& kind : AllDownloadKinds()) {
    SCOPED_TRACE(kind.name);
    CHttpTestServer server;
    ASSERT_TRUE(server.IsRunning());
    server.AddFile("/f.bin", content);
    Behaviour slow;
    slow.nTrickleBytesPerSec = 1 << 20;
    server.SetBehaviour("/f.bin", slow);
    // The server dies a moment after the first request arrived, in the middle of its answer.
    std::atomic<bool> stopped{false};
    std::thread killer([&] {
      const auto start = std::chrono::steady_clock::now();
      while (server.RequestCount("/f.bin") == 0 && SecondsSince(start) < 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server.Stop();
      stopped = true;
    });
    const std::string dir = m_files.File(kind.name);
    const double elapsed = RunAndCheckFailure(kind, server.Url("/f.bin"), content, 20000, dir);
    killer.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_LT(elapsed, 15.0);

    if (kind.bKeepsPartial) {
      // Back again and behaving: the next call asks for the rest only and completes the file.
      const size_t partial = TempDir::Read(dir + "/target.bin").size();
      ASSERT_TRUE(server.Start());
      server.ClearBehaviours();
      server.ClearRequests();
      std::string out;
      EXPECT_TRUE(kind.run(*m_pWork, server.Url("/f.bin"), dir + "/target.bin", 20000, out));
      EXPECT_TRUE(TempDir::Read(dir + "/target.bin") == content) << "resumed file differs";
      const auto got = server.RequestsTo("/f.bin");
      ASSERT_EQ(got.size(), 1u);
      if (partial > 0) {
        EXPECT_EQ(got[0].Header("Range"), "bytes=" + std::to_string(partial) + "-");
      }
    }
  }
}

TEST_F(DownloadFaultTest, StalledServerIsLeftWhenTheTimeLimitRunsOut) {
  const std::string content = Pattern(1 << 20, 3);
  // Before the status line and in the middle of the body.
  for (int64_t stallAt : {int64_t{-1}, int64_t{65536}}) {
    for (const DownloadKind& kind : AllDownloadKinds()) {
      SCOPED_TRACE(std::string(kind.name) + (stallAt < 0 ? " before the head" : " mid-body"));
      CHttpTestServer server;
      ASSERT_TRUE(server.IsRunning());
      server.AddFile("/f.bin", content);
      Behaviour stall;
      stall.nStallMs = 30000;
      stall.nStallAtByte = stallAt;
      server.SetBehaviour("/f.bin", stall);
      const std::string dir = m_files.File(std::string(kind.name) + std::to_string(stallAt));
      const double elapsed = RunAndCheckFailure(kind, server.Url("/f.bin"), content, 1000, dir);
      // The time limit ended it: not before it ran out, and not much after.
      EXPECT_GE(elapsed, 0.9);
      EXPECT_LT(elapsed, 6.0);
    }
  }
}

TEST_F(DownloadFaultTest, StallLimitEndsATransferThatStopsMovingLongBeforeItsTimeLimit) {
  ASSERT_TRUE(vek::CHttpUtil::SetStallLimitSeconds(1));
  const std::string content = Pattern(1 << 20, 4);
  for (const DownloadKind& kind : AllDownloadKinds()) {
    SCOPED_TRACE(kind.name);
    CHttpTestServer server;
    ASSERT_TRUE(server.IsRunning());
    server.AddFile("/f.bin", content);
    Behaviour stall;
    stall.nStallMs = 30000;
    stall.nStallAtByte = 65536;
    server.SetBehaviour("/f.bin", stall);
    const std::string dir = m_files.File(kind.name);
    const double elapsed = RunAndCheckFailure(kind, server.Url("/f.bin"), content, 60000, dir);
    EXPECT_LT(elapsed, 8.0) << "a one-second stall limit must end a stalled transfer";
  }
  vek::CHttpUtil::SetStallLimitSeconds(vek::CHttpUtil::kDefaultStallLimitSeconds);
}

// Verified downloads through memory write the file while the companion file is fetched. Short
// answers (those a string keeps inside itself, up to 15 bytes) and long ones alike must reach the
// file byte for byte, whatever the verification does with the answer meanwhile. Under
// ThreadSanitizer a write that reads the answer while it is being moved shows as a race.
TEST_F(DownloadFaultTest, VerifiedDownloadsWriteExactlyTheirContent) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  CGlobalDomainConfigTestPeer::Reset({"127.0.0.1:" + std::to_string(server.Port())});
  m_pWork->DisableCheckDomaincfg();
  std::vector<std::string> contents;
  for (size_t size = 1; size <= 40; ++size) {
    contents.push_back(Pattern(size, static_cast<unsigned>(size)));
    server.AddFileWithMd5("/s" + std::to_string(size) + ".bin", contents.back());
  }
  const int kRounds = Scaled(5);
  int wrong = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < contents.size(); ++i) {
      const std::string name = "s" + std::to_string(i + 1) + ".bin";
      const std::string target = m_files.File(name);
      ASSERT_TRUE(
          m_pWork->DownLoadFile("http://caller.invalid/" + name, target, 5000, true, true, false))
          << name;
      if (TempDir::Read(target) != contents[i]) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "verified files with other bytes than the server's";
  EXPECT_EQ(ListDir(m_files.Path()).size(), contents.size()) << "a staging file was left";
}

}  // namespace
}  // namespace nivextest
