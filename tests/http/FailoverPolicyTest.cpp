// The failover's decisions on their own (http/FailoverPolicy.h): how an attempt is judged, the
// order of attempts, the connect limit a remembered failure gives, when a remembered server is
// forgotten and how long a request waits after requests that failed on every server. Times are
// plain numbers: the unit reads no clock.
#include "http/FailoverPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nivex::CFailoverMemory;
using nivex::CFailoverOrder;
using nivex::EAttemptEnd;
using nivex::FailoverSettings;

using StringList = std::vector<std::string>;

TEST(FailoverPolicyTest, AttemptsAreJudgedByTheEnginesCodes) {
  struct Case {
    bool ok;
    int32_t httpCode;
    int32_t curlCode;
    EAttemptEnd expected;
  };
  const Case cases[] = {
      // Success, whatever the codes say.
      {true, 200, 0, EAttemptEnd::kSucceeded},
      {true, 416, 0, EAttemptEnd::kSucceeded},
      // Refused, or no answer within a limit: the connection failed.
      {false, 0, 7, EAttemptEnd::kNoConnection},
      {false, 0, 28, EAttemptEnd::kNoConnection},
      {false, -1, 28, EAttemptEnd::kNoConnection},
      // A connection whose peer stopped acknowledging (TCP_USER_TIMEOUT) or reset it.
      {false, 0, 55, EAttemptEnd::kNoConnection},
      {false, 0, 56, EAttemptEnd::kNoConnection},
      {false, 206, 56, EAttemptEnd::kFailed},
      // The server answered: a slow body, a stall, an error status, wrong content.
      {false, 200, 28, EAttemptEnd::kFailed},
      {false, 200, 42, EAttemptEnd::kFailed},
      {false, 500, 0, EAttemptEnd::kFailed},
      {false, 200, 0, EAttemptEnd::kFailed},
      // Nothing was sent at all (no transfer step, a refused record).
      {false, -1, -1, EAttemptEnd::kFailed},
      {false, 0, 3, EAttemptEnd::kFailed},
      // Name resolution and TLS are not the connection the short limit is about.
      {false, 0, 6, EAttemptEnd::kFailed},
      {false, 0, 60, EAttemptEnd::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nivex::ClassifyAttempt(c.ok, c.httpCode, c.curlCode), c.expected)
        << "ok " << c.ok << ", http " << c.httpCode << ", curl " << c.curlCode;
  }
}

StringList AllAttempts(CFailoverOrder& order, std::vector<bool>* fromList = nullptr) {
  StringList out;
  std::string domain;
  while (order.Next(domain)) {
    out.push_back(domain);
    if (fromList != nullptr) fromList->push_back(order.FromList());
  }
  return out;
}

TEST(FailoverPolicyTest, RememberedServerComesFirstAndKeepsItsPlaceInTheList) {
  std::vector<bool> fromList;
  CFailoverOrder order("b", [] { return StringList{"a", "b", "c"}; });
  EXPECT_EQ(AllAttempts(order, &fromList), (StringList{"b", "a", "b", "c"}));
  EXPECT_EQ(fromList, (std::vector<bool>{false, true, true, true}));

  CFailoverOrder none("", [] { return StringList{"a", "b"}; });
  EXPECT_EQ(AllAttempts(none), (StringList{"a", "b"}));

  CFailoverOrder empty("", [] { return StringList{}; });
  EXPECT_EQ(AllAttempts(empty), StringList{});

  CFailoverOrder onlyRemembered("x", [] { return StringList{}; });
  EXPECT_EQ(AllAttempts(onlyRemembered), StringList{"x"});
}

TEST(FailoverPolicyTest, ListIsAskedForOnlyWhenTheRememberedServerDidNotDo) {
  int asked = 0;
  CFailoverOrder order("b", [&] {
    ++asked;
    return StringList{"a", "b"};
  });
  std::string domain;
  ASSERT_TRUE(order.Next(domain));
  EXPECT_EQ(domain, "b");
  EXPECT_EQ(asked, 0);  // a request that the remembered server answers stops here
  ASSERT_TRUE(order.Next(domain));
  EXPECT_EQ(domain, "a");
  ASSERT_TRUE(order.Next(domain));
  ASSERT_FALSE(order.Next(domain));
  EXPECT_EQ(asked, 1);
}

TEST(FailoverPolicyTest, FailedConnectionShortensTheConnectLimitForAWhile) {
  const FailoverSettings settings;  // the built-in limits: 60 s memory, 2 s connect limit
  CFailoverMemory memory;
  EXPECT_EQ(memory.ConnectLimitMs("a", 10000, 1000, settings), 10000u);

  memory.NoteAttempt("a", EAttemptEnd::kNoConnection, 1000, settings);
  EXPECT_EQ(memory.ConnectLimitMs("a", 10000, 1000, settings), 2000u);
  EXPECT_EQ(memory.ConnectLimitMs("a", 10000, 60999, settings), 2000u);
  EXPECT_EQ(memory.ConnectLimitMs("a", 10000, 61000, settings), 10000u);  // forgotten
  EXPECT_EQ(memory.ConnectLimitMs("b", 10000, 1000, settings), 10000u);   // another server
  // A request's own limit below the short one stays.
  EXPECT_EQ(memory.ConnectLimitMs("a", 1500, 1000, settings), 1500u);

  // Each new failure is remembered from its own time on.
  memory.NoteAttempt("a", EAttemptEnd::kNoConnection, 50000, settings);
  EXPECT_EQ(memory.ConnectLimitMs("a", 10000, 109999, settings), 2000u);
  // A server that answered, even with an error, connects again: its full limit is back.
  memory.NoteAttempt("a", EAttemptEnd::kFailed, 60000, settings);
  EXPECT_EQ(memory.ConnectLimitMs("a", 10000, 60000, settings), 10000u);
  memory.NoteAttempt("a", EAttemptEnd::kNoConnection, 70000, settings);
  memory.NoteAttempt("a", EAttemptEnd::kSucceeded, 71000, settings);
  EXPECT_EQ(memory.ConnectLimitMs("a", 10000, 71000, settings), 10000u);

  // With the memory switched off nothing is remembered.
  FailoverSettings off;
  off.nFailedServerMemoryMs = 0;
  CFailoverMemory forgetful;
  forgetful.NoteAttempt("a", EAttemptEnd::kNoConnection, 1000, off);
  EXPECT_EQ(forgetful.ConnectLimitMs("a", 10000, 1000, off), 10000u);
}

TEST(FailoverPolicyTest, MemoryOfFailuresStaysBounded) {
  const FailoverSettings settings;
  CFailoverMemory memory;
  for (int i = 0; i < 100; ++i) {
    memory.NoteAttempt("server" + std::to_string(i), EAttemptEnd::kNoConnection, 1000 + i,
                       settings);
  }
  // The newest are kept, the oldest made room.
  EXPECT_EQ(memory.ConnectLimitMs("server99", 10000, 1100, settings), 2000u);
  EXPECT_EQ(memory.ConnectLimitMs("server36", 10000, 1100, settings), 2000u);
  EXPECT_EQ(memory.ConnectLimitMs("server35", 10000, 1100, settings), 10000u);
}

TEST(FailoverPolicyTest, RememberedServerIsForgottenAfterTheSetting) {
  FailoverSettings settings;
  // Off: kept however old.
  EXPECT_TRUE(nivex::KeepRemembered(0, 365ull * 86400 * 1000, settings));
  settings.nRememberServerMs = 60000;
  EXPECT_TRUE(nivex::KeepRemembered(1000, 1000, settings));
  EXPECT_TRUE(nivex::KeepRemembered(1000, 60999, settings));
  EXPECT_FALSE(nivex::KeepRemembered(1000, 61000, settings));
  // A clock behind the time it was remembered keeps it.
  EXPECT_TRUE(nivex::KeepRemembered(5000, 1000, settings));
}

TEST(FailoverPolicyTest, OutageWaitGrowsWithFailedRequestsWithinItsBounds) {
  FailoverSettings settings;
  CFailoverMemory memory;
  // Off: never a wait.
  memory.NoteRequest(false);
  EXPECT_EQ(memory.OutageWaitMs(60000, 0.999, settings), 0u);

  settings.nOutageWaitMs = 10000;
  CFailoverMemory fleet;
  EXPECT_EQ(fleet.OutageWaitMs(60000, 0.999, settings), 0u);  // nothing failed yet
  // The bound after k requests in a row failed on every server: 1, 2, 4, 8 s, then the setting.
  const uint64_t bounds[] = {1000, 2000, 4000, 8000, 10000, 10000};
  for (uint64_t bound : bounds) {
    fleet.NoteRequest(false);
    EXPECT_EQ(fleet.OutageWaitMs(60000, 0.0, settings), 0u);
    EXPECT_EQ(fleet.OutageWaitMs(60000, 0.5, settings), bound / 2);
    EXPECT_EQ(fleet.OutageWaitMs(60000, 1.0, settings), bound);
  }
  EXPECT_EQ(fleet.FailedRequests(), 6u);
  // Never longer than the request's own time limit.
  EXPECT_EQ(fleet.OutageWaitMs(3000, 1.0, settings), 3000u);
  // Draws outside [0, 1) stay within the bound.
  EXPECT_EQ(fleet.OutageWaitMs(60000, -2.0, settings), 0u);
  EXPECT_EQ(fleet.OutageWaitMs(60000, 7.0, settings), 10000u);
  // One request that succeeded ends the outage.
  fleet.NoteRequest(true);
  EXPECT_EQ(fleet.FailedRequests(), 0u);
  EXPECT_EQ(fleet.OutageWaitMs(60000, 0.999, settings), 0u);
}

}  // namespace
