// domaincfg.ini rewritten continuously while 16 threads run 10,000 requests with server
// failover. The host has no identity, so every request re-arms the check and looks at the file:
// reloads race with requests all the time. Every request must still succeed with the right
// content, on whichever of the listed servers, and no request may fail on every server.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FaultSupport.h"
#include "rig/HttpTestServer.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

std::string Domain(int port) { return "127.0.0.1:" + std::to_string(port); }

bool SetFileTime(const std::string& path, time_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Thousands of failed attempts on the refusing server are logged; the capture sees them all,
// standard error (the CI log) none.
class DomaincfgLoadTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    m_nStderrLevel = vek::CLogMessage::GetInstance()->GetStderrLevel();
    vek::CLogMessage::GetInstance()->SetStderrLevel(0);
  }
  void TearDown() override {
    vek::CLogMessage::GetInstance()->SetStderrLevel(m_nStderrLevel);
    FaultTest::TearDown();
  }
  int m_nStderrLevel = 3;
};

TEST_F(DomaincfgLoadTest, RewrittenDuringTenThousandRequestsFromSixteenThreads) {
  const int kThreads = 16;
  const int kRequests = Scaled(10000);
  const int kFiles = 8;
  CHttpTestServer a, b;
  CRefusedPort refused;
  ASSERT_TRUE(a.IsRunning() && b.IsRunning());
  std::vector<std::string> contents;
  for (int f = 0; f < kFiles; ++f) {
    contents.push_back(Pattern(4096 + 517 * f, 100 + f));
    for (CHttpTestServer* s : {&a, &b}) {
      s->AddFileWithMd5("/f" + std::to_string(f) + ".bin", contents.back());
    }
  }
  // Two versions of the file, every one naming a good server; the second also names a server
  // that refuses and switches the redirect routes off.
  const std::string versions[2] = {
      "https_enable=false\nupdate_srv_domain=" + Domain(a.Port()) + "|" + Domain(b.Port()) + "\n",
      "https_enable=false\ndisable_redirect=true\nupdate_srv_domain=" + Domain(refused.Port()) +
          "|" + Domain(b.Port()) + "|" + Domain(a.Port()) + "\n"};
  const std::string cfg = m_root.Path() + "/globalcfg/domaincfg.ini";
  m_root.Write("globalcfg/domaincfg.ini", versions[0]);
  const time_t base = 1700000000;
  ASSERT_TRUE(SetFileTime(cfg, base));

  std::atomic<bool> done{false};
  std::atomic<int> rewrites{0};
  std::thread writer([&] {
    // Each rewrite replaces the file whole and gives it a new modification time, as an editor
    // that saves it would; the time is set after the content, so a check may see the new
    // content with the old time for a moment.
    for (int gen = 1; !done.load(); ++gen) {
      if (!vek::CFileUtil::WriteNewFile(cfg, versions[gen % 2], false)) break;
      SetFileTime(cfg, base + gen);
      rewrites = gen;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::atomic<int> next{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = next++; n < kRequests; n = next++) {
        const int f = (n + t) % kFiles;
        HttpRequestInfo r("http://caller.invalid/f" + std::to_string(f) + ".bin", 5000, true, false,
                          n % 2 == 0, "");
        const bool ok = m_pWork->DownLoadBuffer(r);
        if (!ok || r.strResponse != contents[f]) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  done = true;
  writer.join();

  EXPECT_EQ(wrong.load(), 0) << "of " << kRequests << " requests";
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
  // The file really changed under the requests, and the requests saw it change.
  EXPECT_GT(rewrites.load(), 10);
  std::set<std::string> timesSeen;
  const std::string announce = "domaincfg is modify, time is ";
  for (const auto& r : m_log.Records()) {
    if (r.strText.rfind(announce, 0) == 0) timesSeen.insert(r.strText.substr(announce.size()));
  }
  EXPECT_GT(timesSeen.size(), 2u) << "the requests did not see the file change";
  size_t reloads = 0;
  for (const auto& r : m_log.Records()) {
    reloads += r.strText.rfind("load new update domain : ", 0) == 0 ? 1 : 0;
  }
  EXPECT_GT(reloads, 1u);
  // Every request went to the servers of the list; the refused one answers nothing.
  EXPECT_GE(a.RequestCount() + b.RequestCount(), static_cast<size_t>(kRequests));
  std::printf("%d requests, %d rewrites of domaincfg.ini, %zu versions seen, %zu reloads\n",
              kRequests, rewrites.load(), timesSeen.size(), reloads);
}

}  // namespace
}  // namespace nivextest
