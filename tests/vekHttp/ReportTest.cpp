// The report at the end of each operation: the codes written into the record (and only they),
// the thread's last error code, and the log line of a failure.
#include <cerrno>
#include <string>

#include "EngineFixture.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::CRefusedPort;
using nivextest::RecordedRequest;
using nivextest::RigResponse;

TEST_F(EngineTest, CarriedFieldsStayAndCodesAreAlwaysSet) {
  CRefusedPort refused;
  vek::HttpUtilInfo info = Info(refused.Url("/x"));
  info.nEngineParam1 = 7;
  info.nEngineParam2 = 8;
  info.nEngineParam3 = 9;
  info.nErrorCode = 10;
  EXPECT_FALSE(m_engine.Get(info));
  EXPECT_EQ(info.nHttpCode, 0);  // no answer came
  EXPECT_EQ(info.nCurlCode, 7);  // CURLE_COULDNT_CONNECT
  EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), ECONNREFUSED);
  EXPECT_EQ(info.nEngineParam1, 7);
  EXPECT_EQ(info.nEngineParam2, 8u);
  EXPECT_EQ(info.nEngineParam3, 9);
  EXPECT_EQ(info.nErrorCode, 10);
}

TEST_F(EngineTest, LogsFailuresWithUrlCodesAndWithoutCredentials) {
  nivextest::LogCapture capture;
  vek::HttpUtilInfo info =
      Info("http://agent:s3cr3t@127.0.0.1:" + std::to_string(m_server.Port()) + "/missing");
  EXPECT_FALSE(m_engine.Get(info));
  const std::string expected = "Get fail : 127.0.0.1:" + std::to_string(m_server.Port()) +
                               "/missing, http code : 404, curl ret : 0";
  bool found = false;
  for (const auto& r : capture.Records()) {
    EXPECT_EQ(r.strText.find("s3cr3t"), std::string::npos) << r.strText;
    if (r.strText.compare(0, expected.size(), expected) == 0) {
      found = true;
      EXPECT_EQ(r.eLevel, vek::VEK_LOG_WARN);
      EXPECT_EQ(r.strSource, "HttpUtil");
    }
  }
  EXPECT_TRUE(found);
}
