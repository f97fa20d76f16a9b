// The failover of a host in a fleet, end to end against the rig's loopback servers: a server
// whose connection just failed gets a short connect limit in its next attempts (the order of
// attempts stays), the setting that forgets the remembered server after a while, and the
// setting that makes a request wait after requests that failed on every server. The clock of
// the library is the shared fake (support/FakeClock.h) where the test moves time; the transfers
// themselves run on real time.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "support/FakeClock.h"
#include "support/HttpWorkTestPeer.h"
#include "support/Stopwatch.h"

namespace nivextest {
namespace {

class FleetFailoverTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    m_good.AddFile("/f.bin", "content");
    m_good.OnPost("/report", [](const RecordedRequest&) {
      RigResponse answer;
      answer.strBody = "ok";
      return answer;
    });
  }

  // One GET over the server list (no MD5 check) with a 1.5 s connect limit; the seconds it took.
  double Download(StageRecorder* stages = nullptr, bool* ok = nullptr) {
    HttpRequestInfo request(CallerUrl("/f.bin"), 5000, true, false, false, "");
    request.nConnectTimeout = 1500;
    request.pStageInfo = stages != nullptr ? &stages->info : nullptr;
    const auto start = std::chrono::steady_clock::now();
    const bool done = m_pWork->DownLoadBuffer(request);
    const double took = SecondsSince(start);
    // The record keeps the caller's limit, whatever the attempts used.
    EXPECT_EQ(request.nConnectTimeout, 1500u);
    if (ok != nullptr) *ok = done;
    return took;
  }

  static CGlobalDomainConfig* Config() { return CGlobalDomainConfig::GetInstance(); }

  CHttpTestServer m_good;
};

// The short memory of failed connections: the next attempt on the same server, in a later
// request, may take only the short connect limit; a minute later the full one again.
TEST_F(FleetFailoverTest, FailedConnectionShortensTheNextAttemptsOnThatServerForAWhile) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  CHttpWorkTestPeer(m_pWork).SetFailoverLimits(60000, 300);
  CHangingPort hanging;
  SetServers({Domain(hanging), Domain(m_good)});

  struct Step {
    uint64_t advanceMs;  // fake time since the step before
    double minSeconds;
    double maxSeconds;
  };
  const Step steps[] = {
      {0, 1.4, 2.6},      // the full connect limit on the hanging server, then the good one
      {59000, 0.2, 1.2},  // within a minute of the failure: the short limit
      {60000, 1.4, 2.6},  // a minute after the latest failure: the full limit again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    clock.AdvanceMs(step.advanceMs);
    m_pWork->CleanHttpCache();  // every request starts at the head of the list
    StageRecorder stages;
    bool ok = false;
    const double took = Download(&stages, &ok);
    EXPECT_TRUE(ok);
    EXPECT_GE(took, step.minSeconds);
    EXPECT_LE(took, step.maxSeconds);
    EXPECT_EQ(stages.domains, StringList{Domain(hanging)});
    EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(m_good));
  }
  EXPECT_EQ(m_good.RequestCount("/f.bin"), 3u);
}

// The remembered server that just failed keeps its second attempt in its place in the list, as
// ever; only that attempt is shorter.
TEST_F(FleetFailoverTest, RememberedServerThatFailedIsTriedAgainInItsPlaceWithTheShortLimit) {
  CHttpWorkTestPeer(m_pWork).SetFailoverLimits(60000, 300);
  CHangingPort hanging;
  SetServers({Domain(hanging), Domain(m_good)});
  CHttpWorkTestPeer(m_pWork).SetCachedGetDomain(Domain(hanging));

  StageRecorder stages;
  bool ok = false;
  const double took = Download(&stages, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(stages.domains, (StringList{Domain(hanging), Domain(hanging)}));
  // 1.5 s for the remembered attempt, 0.3 s for its second one (the full limit would be 3 s).
  EXPECT_GE(took, 1.7);
  EXPECT_LE(took, 2.7);
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(m_good));
}

// remember_server_seconds: the remembered server is forgotten that long after it was
// remembered, and the next request starts at the head of the list again. Off, it stays.
TEST_F(FleetFailoverTest, RememberedServerIsForgottenAfterRememberServerSeconds) {
  FakeClock clock;
  ScopedClock scoped(&clock);
  CHttpTestServer head;
  head.AddFile("/f.bin", "content");
  head.OnPost("/report", [](const RecordedRequest&) { return RigResponse(); });
  SetServers({Domain(head), Domain(m_good)});
  CHttpWorkTestPeer peer(m_pWork);

  struct Method {
    const char* name;
    void (CHttpWorkTestPeer::*remember)(const std::string&);
    std::string (CHttpWork::*remembered)();
    bool (*request)(CHttpWork*);
    const char* path;
  };
  const Method methods[] = {
      {"GET", &CHttpWorkTestPeer::SetCachedGetDomain, &CHttpWork::GetCachedGetDomain,
       [](CHttpWork* work) {
         std::string out;
         return work->DownLoadBuffer(CallerUrl("/f.bin"), out, 5000, false, true, false);
       },
       "/f.bin"},
      {"POST", &CHttpWorkTestPeer::SetCachedPostDomain, &CHttpWork::GetCachedPostDomain,
       [](CHttpWork* work) {
         std::string out;
         return work->PostBuffer(CallerUrl("/report"), "body", out, 5000, true, false);
       },
       "/report"},
  };
  // Requests to the head of the list and to the remembered server.
  using Asked = std::pair<size_t, size_t>;
  for (const Method& method : methods) {
    SCOPED_TRACE(method.name);
    // With the setting, the server is remembered, time moves on and one request follows: whom
    // did it ask?
    auto askAfter = [&](uint32_t setting, uint64_t seconds) {
      EXPECT_TRUE(Config()->SetRememberServerSeconds(setting));
      head.ClearRequests();
      m_good.ClearRequests();
      (peer.*method.remember)(Domain(m_good));
      clock.AdvanceSeconds(seconds);
      EXPECT_TRUE(method.request(m_pWork));
      return Asked(head.RequestCount(method.path), m_good.RequestCount(method.path));
    };
    // Off (the default): a day later the remembered server is still the one asked.
    EXPECT_EQ(askAfter(0, 86400), Asked(0, 1));
    EXPECT_EQ(askAfter(60, 59), Asked(0, 1));
    EXPECT_EQ((m_pWork->*method.remembered)(), Domain(m_good));

    // 60 s after it was remembered (its answer a second ago does not count).
    clock.AdvanceSeconds(1);
    EXPECT_EQ((m_pWork->*method.remembered)(), "");  // forgotten by now
    m_log.Clear();
    EXPECT_TRUE(method.request(m_pWork));
    EXPECT_EQ(head.RequestCount(method.path), 1u);
    EXPECT_EQ(m_good.RequestCount(method.path), 1u);
    EXPECT_EQ((m_pWork->*method.remembered)(), Domain(head));
    EXPECT_TRUE(
        m_log.Has(vek::VEK_LOG_INFO, "forget remembered server " + Domain(m_good) + " after 60 s"));
  }
}

// outage_wait_seconds: after requests that failed on every server, the next request waits a
// random time whose bound doubles from one second up to the setting, never longer than the
// request's own time limit; one success ends it. Off, nothing waits.
TEST_F(FleetFailoverTest, RequestAfterEveryServerFailedWaitsWithinItsBounds) {
  FakeClock clock;  // a sleep on it moves it on at once
  ScopedClock scoped(&clock);
  CRefusedPort refused1, refused2;
  SetServers({Domain(refused1), Domain(refused2)});
  // The fake milliseconds one request spent waiting, and whether it succeeded.
  auto request = [&](unsigned int timeoutMs) {
    const uint64_t before = clock.TickMs();
    std::string out;
    const bool ok =
        m_pWork->DownLoadBuffer(CallerUrl("/f.bin"), out, timeoutMs, false, true, false);
    return std::make_pair(ok, clock.TickMs() - before);
  };

  ASSERT_TRUE(Config()->SetOutageWaitSeconds(6));
  EXPECT_EQ(request(5000), std::make_pair(false, uint64_t(0)));  // nothing failed before it
  uint64_t total = 0;
  for (uint64_t bound : {1000, 2000, 4000, 6000, 6000}) {
    SCOPED_TRACE(bound);
    const auto [ok, waited] = request(60000);
    EXPECT_FALSE(ok);
    EXPECT_LE(waited, bound);
    total += waited;
  }
  EXPECT_GT(total, 0u);
  size_t logged = 0;
  for (const vek::LogRecord& r : m_log.Records()) {
    if (r.strText.rfind("outage wait ", 0) == 0) {
      EXPECT_EQ(r.eLevel, vek::VEK_LOG_INFO);
      EXPECT_NE(r.strText.find(" ms, "), std::string::npos) << r.strText;
      EXPECT_NE(r.strText.find(" requests in a row failed on every server"), std::string::npos);
      ++logged;
    }
  }
  EXPECT_GE(logged, 1u);
  // Never longer than the request's own time limit.
  EXPECT_LE(request(300).second, 300u);

  // One request that succeeds (after its wait) ends the outage.
  SetServers({Domain(m_good)});
  EXPECT_TRUE(request(60000).first);
  EXPECT_EQ(request(60000), std::make_pair(true, uint64_t(0)));

  // Off (the default): failed requests follow each other without a wait.
  ASSERT_TRUE(Config()->SetOutageWaitSeconds(0));
  m_pWork->CleanHttpCache();
  SetServers({Domain(refused1), Domain(refused2)});
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(request(60000), std::make_pair(false, uint64_t(0)));
  }
}

}  // namespace
}  // namespace nivextest
