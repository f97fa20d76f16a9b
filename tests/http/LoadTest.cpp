// Sixteen threads at once running downloads and posts with failover over servers of which some
// refuse, lie or fail for a while: every result must be right and the shared state consistent.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"

namespace nivextest {
namespace {

class TransferLoadTest : public TransferTest {};

size_t CountPrefix(const LogCapture& log, const std::string& prefix) {
  size_t n = 0;
  for (const vek::LogRecord& r : log.Records()) {
    n += (r.strSource == "HttpWork" && r.strText.compare(0, prefix.size(), prefix) == 0) ? 1 : 0;
  }
  return n;
}

TEST_F(TransferLoadTest, SixteenThreadsOfMixedTransfersOverFailingAndLyingServers) {
  WriteUuid("11111111-2222-3333-4444-555555555555");
  const int kThreads = 16;
  const int kRounds = 8;
  const int kFiles = 4;

  CRefusedPort refused;
  CHttpTestServer liar, flaky, good;
  std::vector<std::string> contents;
  for (int f = 0; f < kFiles; ++f) {
    std::string content(20000 + f * 3000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31 + f) & 0xff);
    contents.push_back(content);
    const std::string path = "/file" + std::to_string(f) + ".bin";
    for (CHttpTestServer* s : {&liar, &flaky, &good}) s->AddFileWithMd5(path, content);
    Behaviour lie;
    lie.bWrongBody = true;
    liar.SetBehaviour(path, lie);
  }
  // The liar refuses POSTs; the flaky server fails its first requests of every path.
  const RigHandler echo = [](const RecordedRequest& r) {
    RigResponse answer;
    answer.strBody = "ok:" + (r.vecParts.empty() ? r.strBody : r.vecParts[0].strContent);
    return answer;
  };
  liar.OnPost("/post", [](const RecordedRequest&) {
    RigResponse answer;
    answer.nStatus = 500;
    return answer;
  });
  flaky.OnPost("/post", echo);
  good.OnPost("/post", echo);
  Behaviour early;
  early.nStatus = 503;
  early.nTimes = 10;
  flaky.SetDefaultBehaviour(early);
  SetServers({Domain(refused), Domain(liar), Domain(flaky), Domain(good)});
  const std::string upload = m_files.Write("upload.txt", "uploaded bytes");

  std::atomic<int> wrong{0};
  std::vector<StageRecorder> stages(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int f = (t + round) % kFiles;
        const std::string path = "/file" + std::to_string(f) + ".bin";
        bool ok = false;
        switch ((t + round) % 4) {
          case 0: {
            const std::string target =
                m_files.File("t" + std::to_string(t) + "/r" + std::to_string(round));
            HttpRequestInfo r(CallerUrl(path), 5000, true, true, true, target);
            r.pStageInfo = &stages[t].info;
            ok = m_pWork->DownLoadFileWithErrCode(r) && TempDir::Read(target) == contents[f];
            break;
          }
          case 1: {
            HttpRequestInfo r(CallerUrl(path), 5000, true, true, true, "");
            r.pStageInfo = &stages[t].info;
            ok = m_pWork->DownLoadBuffer(r) && r.strResponse == contents[f] && r.bMd5Verified;
            break;
          }
          case 2: {
            HttpRequestInfo r(CallerUrl("/post"), 5000, true, true, true, "");
            r.strPostData = "p" + std::to_string(t) + "." + std::to_string(round);
            r.pStageInfo = &stages[t].info;
            ok = m_pWork->PostBuffer(r) && r.strResponse == "ok:" + r.strPostData;
            break;
          }
          case 3: {
            HttpRequestInfo r(CallerUrl("/post"), 5000, true, true, false, upload);
            r.pStageInfo = &stages[t].info;
            ok = m_pWork->UploadFileByPost(r) && r.strResponse == "ok:uploaded bytes";
            break;
          }
        }
        if (!ok) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(wrong.load(), 0);
  // A good server was always in the list: no request failed on every server.
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
  // Every failed attempt was logged once and reported once to its caller's stage callback.
  size_t callbacks = 0;
  for (const StageRecorder& s : stages) callbacks += s.domains.size();
  EXPECT_EQ(callbacks, CountPrefix(m_log, "http request fail : "));
  EXPECT_GT(callbacks, 0u);
  // The refusing server and the liar can never be remembered for POSTs; the liar can for GETs,
  // because its companion files are right.
  const std::string post = m_pWork->GetCachedPostDomain();
  EXPECT_TRUE(post == Domain(flaky) || post == Domain(good)) << post;
  const std::string get = m_pWork->GetCachedGetDomain();
  EXPECT_TRUE(get == Domain(liar) || get == Domain(flaky) || get == Domain(good)) << get;
  // Every POST operation ended on the flaky or the good server.
  size_t posts = 0;
  for (const CHttpTestServer* s : {&flaky, &good}) posts += s->RequestCount("/post");
  EXPECT_GE(posts, size_t(kThreads * kRounds / 2));
}

}  // namespace
}  // namespace nivextest
