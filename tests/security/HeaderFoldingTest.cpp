// A server that answers with a folded header line (a line that starts with a blank, continuing
// the header before it) right after a status line, on the engine's second transfer: a fuzz
// finding (tests/fuzz, engine_resume; the inputs are in tests/fuzz/regressions/engine_resume).
//
// libcurl 7.88 keeps, per easy handle, a pointer to the last header it stored. On an easy handle
// that already ran a transfer, the next answer's folded first line is joined to that header of
// the previous transfer, which libcurl has already freed: heap corruption that any HTTP server
// (or anyone on the path of a plain HTTP transfer) could cause while the engine reused its easy
// handles. A fresh easy handle per transfer does not have it. Under AddressSanitizer a
// regression shows as a use of freed memory; in every build this checks that the engine refuses
// the answer and that the next transfer is right.
#include <string>

#include <gtest/gtest.h>

#include "LoopbackListener.h"
#include "SecuritySupport.h"
#include "rig/HttpTestServer.h"

namespace nivextest {
namespace {

class HeaderFoldingTest : public SecurityTest {};

TEST_F(HeaderFoldingTest, FoldedFirstHeaderAfterAnEarlierTransferIsRefusedSafely) {
  CHttpTestServer good;
  ASSERT_TRUE(good.IsRunning());
  good.AddFile("/a.bin", "first answer");
  // The fuzzer's input: a 306 whose first header line is folded, then a line of junk.
  CRawAnswerServer folded(std::string("HTTP/1.1 306 h6\n \r:z\r\n\xbchort", 25));
  ASSERT_GT(folded.Port(), 0);

  vek::CHttpUtil engine;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    vek::HttpUtilInfo first;
    first.strUrl = good.Url("/a.bin");
    first.strFilePath = m_files.File("a.bin");
    first.nTimeout = 5000;
    ASSERT_TRUE(engine.HttpResumableGetToFile(first) || first.nHttpCode == 416);

    vek::HttpUtilInfo bad;
    bad.strUrl = "http://127.0.0.1:" + std::to_string(folded.Port()) + "/f.bin";
    bad.strFilePath = m_files.File("f.bin");
    bad.nTimeout = 5000;
    EXPECT_FALSE(engine.HttpResumableGetToFile(bad));
    EXPECT_FALSE(engine.Get(bad));

    vek::HttpUtilInfo again;
    again.strUrl = good.Url("/a.bin");
    again.nTimeout = 5000;
    EXPECT_TRUE(engine.Get(again));
    EXPECT_EQ(again.strResponse, "first answer");
  }
  EXPECT_GE(folded.Connections(), 1u);
}

}  // namespace
}  // namespace nivextest
