// The perform loop's stall watch: a transfer whose bytes stopped moving ends long before its
// time limit.
#include <cerrno>
#include <string>

#include "EngineFixture.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::Behaviour;

TEST_F(EngineTest, StallLimitAbortsLongBeforeTheTimeLimit) {
  ASSERT_EQ(vek::CHttpUtil::GetStallLimitSeconds(), vek::CHttpUtil::kDefaultStallLimitSeconds);
  EXPECT_FALSE(vek::CHttpUtil::SetStallLimitSeconds(0));
  EXPECT_FALSE(vek::CHttpUtil::SetStallLimitSeconds(3601));
  ASSERT_TRUE(vek::CHttpUtil::SetStallLimitSeconds(1));
  m_server.AddFile("/stall", Pattern(100000));
  Behaviour stall;
  stall.nStallMs = 20000;
  stall.nStallAtByte = 1000;
  m_server.SetBehaviour("/stall", stall);
  vek::HttpUtilInfo info = Info(m_server.Url("/stall"));
  info.nTimeout = 15000;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_engine.Get(info));
  double took = SecondsSince(start);
  vek::CHttpUtil::SetStallLimitSeconds(vek::CHttpUtil::kDefaultStallLimitSeconds);
  EXPECT_EQ(info.nCurlCode, 42);  // CURLE_ABORTED_BY_CALLBACK
  EXPECT_EQ(info.nHttpCode, 200);
  EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ETIMEDOUT);
  // The watch looks at least once a second, so it strikes between 1 and about 2 s.
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 4.0);
}
