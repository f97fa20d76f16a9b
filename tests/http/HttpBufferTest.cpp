// Buffer GETs, buffer POSTs and file uploads, end to end against the rig: what the server
// received, what the caller gets back, the refusals before any request, and a slow answer bounded
// by the caller's limit alone.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"

namespace nivextest {
namespace {

const char kUuid[] = "9A0C0305-E82C-3301-3F25-04E04F8911D3";

// The header lines a request carried that the library or the caller added, sorted.
StringList OurHeaders(const RecordedRequest& r) {
  StringList seen;
  for (const auto& h : r.vecHeaders) {
    if (h.first.compare(0, 2, "X-") == 0 || h.first == "x-nivex-uuid") {
      seen.push_back(h.first + ": " + h.second);
    }
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}
StringList Sorted(StringList lines, const std::string& more) {
  lines.push_back(more);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class TransferBufferTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    WriteUuid(kUuid);
    m_server.OnPost("/echo", [](const RecordedRequest& r) {
      RigResponse answer;
      answer.strBody = "echo:" + (r.vecParts.empty() ? r.strBody : r.vecParts[0].strContent);
      return answer;
    });
    SetServers({Domain(m_server)});
  }

  CHttpTestServer m_server;
};

// The header lines each POST form sends, besides the identity header that always comes last.
TEST_F(TransferBufferTest, PostFormsSendBodyAndCallersHeadersBeforeIdentity) {
  const std::string upload = m_files.Write("up/report.txt", "file body");
  const struct {
    const char* name;
    StringList headers;
    std::string sent;
  } cases[] = {
      {"PostBuffer", {}, "plain body"},
      {"PostBufferWithHeader", {"X-One: 1", "X-Two: 2"}, "plain body"},
      {"UploadFileByPost", {"X-One: 1"}, "file body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.ClearRequests();
    std::string out = "before";
    bool ok = false;
    const std::string name = c.name;
    if (name == "PostBuffer") {
      ok = m_pWork->PostBuffer(CallerUrl("/echo"), c.sent, out, 5000, true, true);
    } else if (name == "PostBufferWithHeader") {
      ok = m_pWork->PostBufferWithHeader(CallerUrl("/echo"), c.sent, c.headers, out, 5000, true,
                                         true);
    } else {
      ok = m_pWork->UploadFileByPost(CallerUrl("/echo"), upload, c.headers, out, 5000, true, true);
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, "echo:" + c.sent);
    const std::vector<RecordedRequest> got = m_server.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].strMethod, "POST");
    EXPECT_EQ(got[0].strPath, "/echo");
    // The caller's lines and the identity header, and nothing else of ours (the server's record
    // does not keep the order of header lines).
    EXPECT_EQ(OurHeaders(got[0]), Sorted(c.headers, std::string("x-nivex-uuid: ") + kUuid));
    if (name == "UploadFileByPost") {
      ASSERT_EQ(got[0].vecParts.size(), 1u);
      EXPECT_EQ(got[0].vecParts[0].strContent, "file body");
    } else {
      EXPECT_EQ(got[0].strBody, c.sent);
    }
  }
  EXPECT_EQ(m_pWork->GetCachedPostDomain(), Domain(m_server));
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), "");
  // The identity header follows the caller's lines.
  HttpRequestInfo record(CallerUrl("/echo"), 5000, true, true, false, "");
  record.strPostData = "b";
  record.vecHeaders = {"X-One: 1", "X-Two: 2"};
  ASSERT_TRUE(m_pWork->PostBuffer(record));
  EXPECT_EQ(record.vecHeaders,
            (StringList{"X-One: 1", "X-Two: 2", std::string("x-nivex-uuid: ") + kUuid}));
  // POSTs are never verified.
  EXPECT_EQ(m_server.RequestCount("/echo.md5"), 0u);
}

// Refusals happen before any request, after the start line, and leave the out-string alone.
TEST_F(TransferBufferTest, EmptyBodyOrFilePathIsRefusedWithoutRequest) {
  const struct {
    const char* name;
    std::string startLine;
    std::string refusal;
  } cases[] = {
      {"PostBuffer", "start post buffer " + Domain(m_server) + "/echo", "post buffer is empty"},
      {"UploadFileByPost", "start upload file to " + Domain(m_server) + "/echo",
       "post file path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_log.Clear();
    std::string out = "unchanged";
    const bool ok =
        std::string(c.name) == "PostBuffer"
            ? m_pWork->PostBuffer(m_server.Url("/echo"), "", out, 5000, true, true)
            : m_pWork->UploadFileByPost(m_server.Url("/echo"), "", {}, out, 5000, true, true);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "unchanged");
    const std::vector<vek::LogRecord> records = m_log.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].eLevel, 4);
    EXPECT_EQ(records[0].strText, c.startLine);
    EXPECT_EQ(records[0].strSource, "HttpWork");
    EXPECT_EQ(records[1].eLevel, 3);
    EXPECT_EQ(records[1].strText, c.refusal);
  }
  EXPECT_EQ(m_server.RequestCount(), 0u);
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
}

// A buffer GET with MD5 verification fills the out-string only when the companion matches. The
// URL's own host is used, so each case is one attempt on the content and one on its companion.
TEST_F(TransferBufferTest, DownLoadBufferVerifiesAgainstCompanion) {
  const std::string content = "buffer content";
  const std::string md5 = CHttpTestServer::Md5Hex(content);
  m_server.AddFileWithMd5("/match", content);
  m_server.AddFile("/mismatch", content);
  m_server.AddFile("/mismatch.md5", "00000000000000000000000000000000");
  m_server.AddFile("/missing", content);
  // Surrounding white space and letter case of the companion's text do not matter.
  m_server.AddFile("/spaced", content);
  std::string upper = md5;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  m_server.AddFile("/spaced.md5", "  " + upper + "\r\n");

  const struct {
    const char* path;
    bool bOk;
    std::string line;  // the line, level 3, that tells why it failed
  } cases[] = {
      {"/match", true, ""},
      {"/spaced", true, ""},
      {"/mismatch", false,
       "verify md5 fail, expect md5 is 00000000000000000000000000000000, response buffer md5 is " +
           md5},
      {"/missing", false, "download md5 file fail for " + m_server.Url("/missing.md5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    m_log.Clear();
    std::string out = "unchanged";
    EXPECT_EQ(m_pWork->DownLoadBuffer(m_server.Url(c.path), out, 5000, true, false, true), c.bOk);
    EXPECT_EQ(out, c.bOk ? content : "unchanged");
    if (!c.line.empty()) {
      EXPECT_TRUE(m_log.Has(3, c.line));
    }
  }
  EXPECT_EQ(Received(m_server),
            (StringList{"GET /match", "GET /match.md5", "GET /spaced", "GET /spaced.md5",
                        "GET /mismatch", "GET /mismatch.md5", "GET /missing", "GET /missing.md5"}));
  EXPECT_EQ(m_pWork->GetFailCount(), 0u);
}

// The record form hands out only content that passed its check: over the server list, when
// every server's content fails its companion (it differs, holds more than the MD5, or is
// missing), the caller's strResponse is empty afterwards, not the last rejected content.
TEST_F(TransferBufferTest, RecordFormNeverHandsOutRejectedContent) {
  const std::string content = "content the companion refutes";
  const std::string md5 = CHttpTestServer::Md5Hex(content);
  m_server.AddFile("/mismatch", content);
  m_server.AddFile("/mismatch.md5", "00000000000000000000000000000000");
  m_server.AddFile("/named", content);
  m_server.AddFile("/named.md5", md5 + "  named\n");
  m_server.AddFile("/missing", content);
  CHttpTestServer second;
  second.AddFile("/mismatch", content);
  second.AddFile("/mismatch.md5", "00000000000000000000000000000000");
  second.AddFile("/named", content);
  second.AddFile("/named.md5", md5 + "  named\n");
  second.AddFile("/missing", content);
  SetServers({Domain(m_server), Domain(second)});
  for (const char* path : {"/mismatch", "/named", "/missing"}) {
    SCOPED_TRACE(path);
    HttpRequestInfo request(CallerUrl(path), 5000, true, true, true, "");
    request.strResponse = "the caller's earlier answer";
    EXPECT_FALSE(m_pWork->DownLoadBuffer(request));
    EXPECT_EQ(request.strResponse, "");
    EXPECT_FALSE(request.bMd5Verified);
    EXPECT_EQ(second.RequestCount(path), 1u);
  }
}

// A failed transfer leaves the out-string exactly as the caller passed it.
TEST_F(TransferBufferTest, FailedOperationsLeaveOutStringUnchanged) {
  Behaviour fail500;
  fail500.nStatus = 500;
  fail500.strStatusBody = "<html>error</html>";
  m_server.SetDefaultBehaviour(fail500);
  const std::string upload = m_files.Write("u.txt", "x");
  std::string out = "unchanged";
  EXPECT_FALSE(m_pWork->DownLoadBuffer(CallerUrl("/a"), out, 5000, false, true, true));
  EXPECT_FALSE(m_pWork->PostBuffer(CallerUrl("/echo"), "b", out, 5000, true, true));
  EXPECT_FALSE(m_pWork->UploadFileByPost(CallerUrl("/echo"), upload, {}, out, 5000, true, true));
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(m_pWork->GetFailCount(), 3u);
}

// While a request waits for its answer only the caller's time limit applies; the stall limit
// guards bytes that stopped moving once they flowed.
TEST_F(PipelineTest, SlowAnswerIsBoundedByTheCallersLimitOnly) {
  ASSERT_TRUE(vek::CHttpUtil::SetStallLimitSeconds(1));
  CHttpTestServer server;
  server.AddFile("/slow", "thought about it");
  server.AddFile("/stuck", std::string(200000, 's'));
  Behaviour slow;
  slow.nStallMs = 2500;  // before the status line
  server.SetBehaviour("/slow", slow);
  Behaviour stuck;
  stuck.nStallMs = 4000;
  stuck.nStallAtByte = 1000;
  server.SetBehaviour("/stuck", stuck);

  std::string out;
  const bool slowOk = m_pWork->DownLoadBuffer(server.Url("/slow"), out, 6000, false, false, false);
  const auto started = std::chrono::steady_clock::now();
  std::string stuckOut;
  const bool stuckOk =
      m_pWork->DownLoadBuffer(server.Url("/stuck"), stuckOut, 6000, false, false, false);
  const auto took = std::chrono::steady_clock::now() - started;
  vek::CHttpUtil::SetStallLimitSeconds(vek::CHttpUtil::kDefaultStallLimitSeconds);
  EXPECT_TRUE(slowOk);
  EXPECT_EQ(out, "thought about it");
  EXPECT_FALSE(stuckOk);
  EXPECT_LT(took, std::chrono::milliseconds(3500));  // the stall limit, not the 6 s limit
}

}  // namespace
}  // namespace nivextest
