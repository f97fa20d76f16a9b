// One GET written into a file as one plain stream, held to the speed limit.
#include <chrono>
#include <string>

#include "EngineFixture.h"

using namespace enginetest;
using nivextest::TempDir;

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
