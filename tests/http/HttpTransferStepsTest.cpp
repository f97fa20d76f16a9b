// The transfer steps: the redirect-info query's step takes no more of the answer than its reader
// does, in the transfer itself, and refuses a transfer coding like every answer.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "RoutesFixture.h"
#include "rig/RawHttpServer.h"
#include "support/Pattern.h"

namespace nivextest {
namespace {

// The redirect-info query takes no more than its reader does (1 MiB), in the transfer itself,
// and refuses a transfer coding like every answer: the download goes on over the server domains.
TEST_F(TransferCodingTest, RedirectInfoQueryIsBoundedInTheTransfer) {
  m_rig.AddFile("/a/f.bin", "direct content");
  m_rig.AddFile("/b/f.bin", "redirected content");
  const std::string redirect = "{\"code\":1,\"redirectPath\":\"b/f.bin\",\"pad\":\"\"}";
  auto padded = [&](size_t size) {
    return redirect.substr(0, redirect.size() - 2) + std::string(size - redirect.size(), ' ') +
           "\"}";
  };
  struct Row {
    const char* name;
    std::string strAnswer;
    const char* content;  // what the download delivers
    const char* line;     // a level-3 line of the engine, "" for none
  } rows[] = {
      {"exactly the bound", Plain(padded(1024 * 1024)), "redirected content", ""},
      {"one byte beyond", Plain(padded(1024 * 1024 + 1)), "direct content",
       "answer is larger than 1048576 bytes"},
      {"gzip transfer coding", Gzipped(redirect), "direct content",
       "transfer coding gzip was not asked for"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first server domain answers the query and nothing else; the rig behind it delivers.
    CRawHttpServer query([&row](const RecordedRequest& r) {
      return r.strMethod == "POST" ? row.strAnswer : Plain404();
    });
    UseServerDomains({HostOf(query.Port()), HostOf(m_rig.Port())});
    m_pWork->CleanHttpCache();
    m_log.Clear();
    HttpRequestInfo request = Record(m_rig.Url("/a/f.bin"));
    ASSERT_TRUE(m_pWork->DownLoadBuffer(request));
    EXPECT_EQ(request.strResponse, row.content);
    EXPECT_EQ(query.RequestCount("/file_policy/file"), 1u);
    bool logged = false;
    for (const auto& r : m_log.Records()) {
      logged = logged || (r.eLevel == vek::VEK_LOG_WARN && r.strSource == "HttpUtil" &&
                          *row.line != '\0' && r.strText.find(row.line) != std::string::npos);
    }
    EXPECT_EQ(logged, *row.line != '\0');
    EXPECT_FALSE(Logged(3, "parse redirect url fail"));
  }
}

}  // namespace
}  // namespace nivextest
