// The no-throw guard at the library's boundary: an exception that escapes an operation's body
// becomes the operation's fallback answer and one level-2 record in the words of the operation's
// part (log readers match them), at the caller's source and line; a body that returns is passed
// through without a record.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/NoThrow.h"
#include "support/LogCapture.h"

namespace {

constexpr char kLogSource[] = "NoThrowTest";

using nivex::EThrowWords;

TEST(NoThrow, EscapedExceptionBecomesTheFallbackAndOneRecordInThePartsWords) {
  struct Case {
    EThrowWords eWords;
    bool bStd;         // a std::exception with the text "boom", or a thrown int
    const char* text;  // the record's text; "" for no record
  };
  const Case cases[] = {
      {EThrowWords::kFailed, true, "Op failed: boom"},
      {EThrowWords::kFailed, false, "Op failed"},
      {EThrowWords::kFailedUnknown, true, "Op failed: boom"},
      {EThrowWords::kFailedUnknown, false, "Op failed: unknown exception"},
      {EThrowWords::kFail, true, "Op fail: boom"},
      {EThrowWords::kFail, false, "Op fail: unknown exception"},
      {EThrowWords::kFailWithException, true, "Op fail with exception : boom"},
      {EThrowWords::kFailWithException, false, "Op fail with unknown exception"},
      {EThrowWords::kSilent, true, ""},
      {EThrowWords::kSilent, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.bStd ? " (std::exception)" : " (int)"));
    nivextest::LogCapture log;
    const int got = nivex::NoThrow("Caller", 42, c.eWords, "Op", -1, [&]() -> int {
      if (c.bStd) throw std::runtime_error("boom");
      throw 7;
    });
    EXPECT_EQ(got, -1);
    const std::vector<vek::LogRecord> records = log.Records();
    if (*c.text == '\0') {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].eLevel, vek::VEK_LOG_ERROR);
    EXPECT_EQ(records[0].strSource, "Caller");
    EXPECT_EQ(records[0].nLine, 42);
    EXPECT_EQ(records[0].strText, c.text);
  }
}

// NIVEX_NO_THROW names the calling unit's source and the line of the call; a body that returns
// gives its own result.
TEST(NoThrow, MacroNamesTheCallersSourceAndLineAndPassesAResultThrough) {
  nivextest::LogCapture log;
  EXPECT_EQ(
      NIVEX_NO_THROW(kFailed, "Op", std::string("fallback"), [] { return std::string("done"); }),
      "done");
  EXPECT_TRUE(log.Records().empty());

  const int line = __LINE__ + 1;
  EXPECT_FALSE(NIVEX_NO_THROW(kFail, "Op", false, []() -> bool { throw std::bad_alloc(); }));
  const std::vector<vek::LogRecord> records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].strSource, kLogSource);
  EXPECT_EQ(records[0].nLine, line);
  EXPECT_EQ(records[0].strText, "Op fail: std::bad_alloc");
}

}  // namespace
