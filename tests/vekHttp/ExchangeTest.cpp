// An exchange: one request with its redirects, hop by hop, within the request's one time limit. A
// server that answers each hop slowly, each one within the limit, cannot stretch the request
// beyond it.
#include <chrono>
#include <string>

#include "EngineFixture.h"

using namespace enginetest;
using nivextest::Behaviour;

TEST_F(EngineTest, RedirectsShareTheRequestsTimeLimit) {
  m_server.AddRedirect("/r1", "/r2");
  m_server.AddRedirect("/r2", "/end");
  m_server.AddFile("/end", "arrived");
  Behaviour slow;
  slow.nStallMs = 900;  // before the status line of each redirect
  m_server.SetBehaviour("/r1", slow);
  m_server.SetBehaviour("/r2", slow);

  vek::HttpUtilInfo bounded = Info(m_server.Url("/r1"));
  bounded.nTimeout = 1200;  // more than either hop takes, less than both
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m_engine.Get(bounded));
  const double took = SecondsSince(start);
  EXPECT_EQ(bounded.nCurlCode, 28);  // CURLE_OPERATION_TIMEDOUT
  EXPECT_EQ(bounded.strResponse, "");
  EXPECT_LT(took, 1.75) << "the second hop had only what the first one left";

  vek::HttpUtilInfo ample = Info(m_server.Url("/r1"));
  ample.nTimeout = 5000;
  ASSERT_TRUE(m_engine.Get(ample));
  EXPECT_EQ(ample.strResponse, "arrived");
}
