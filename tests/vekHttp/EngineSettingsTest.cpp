// The process-wide settings of the engine, read by every transfer as it starts: the User-Agent
// that requests carry (none while it is empty, the caller's own header line instead where the
// record has one), and a User-Agent with a line break, which is refused.
#include <string>

#include "EngineFixture.h"

using namespace enginetest;
using nivextest::RecordedRequest;

TEST_F(EngineTest, RequestsCarryTheUserAgentAsSetAndALineBreakIsRefused) {
  m_server.AddFile("/ua", "ok");
  const std::string before = vek::CHttpUtil::GetUserAgent();
  struct Case {
    const char* name;
    const char* set;  // the setting asked for; null: left as it is
    bool bAccepted;
    const char* header;  // a header line of the record; null: none
    const char* sent;    // the User-Agent the server saw; "" for none
  };
  const Case cases[] = {
      {"none", "", true, nullptr, ""},
      {"set", "probe/1", true, nullptr, "probe/1"},
      {"a line break", "probe/2\r\nX-Injected: 1", false, nullptr, "probe/1"},
      {"the record's own", nullptr, true, "User-Agent: mine/3", "mine/3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set != nullptr) {
      EXPECT_EQ(vek::CHttpUtil::SetUserAgent(c.set), c.bAccepted);
    }
    m_server.ClearRequests();
    vek::HttpUtilInfo info = Info(m_server.Url("/ua"));
    if (c.header != nullptr) info.vecHeaders = {c.header};
    ASSERT_TRUE(m_engine.Get(info));
    const auto got = m_server.RequestsTo("/ua");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("User-Agent"), c.sent);
    EXPECT_EQ(got[0].HeaderCount("User-Agent"), *c.sent == '\0' ? 0u : 1u);
    EXPECT_FALSE(got[0].HasHeader("X-Injected"));
  }
  vek::CHttpUtil::SetUserAgent(before);
}
