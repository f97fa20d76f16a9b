// nivexctl get, post and upload: the answers printed, standard input as the body and as the upload
// file, and a body file planted as a link, which is never followed.
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "rig/HttpTestServer.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

// "post URL @-" sends standard input as the body, "upload URL -" uploads it as the file
// "stdin" (kept in a private directory under $TMPDIR meanwhile, removed afterwards).
TEST_F(NivexctlTransfer, DashReadsStandardInputForPostAndUpload) {
  m_server.OnPost("/api/in", [](const RecordedRequest&) {
    RigResponse response;
    response.strBody = "taken";
    return response;
  });
  const std::string tmp = m_dir.Path() + "/tmp";
  ASSERT_EQ(RunShell("mkdir " + tmp).nStatus, 0);
  const std::string body = "line one\nline two \x01\x02 end";
  m_dir.Write("body.bin", body);
  const std::string tool = "TMPDIR=" + tmp + " " NIVEXCTL_PATH " --root " + m_root + " ";
  for (const char* command : {"post", "upload"}) {
    SCOPED_TRACE(command);
    m_server.ClearRequests();
    const std::string arg = std::string(command) == "post" ? "@-" : "-";
    ToolResult result = RunShell(tool + command + " " + ListUrl("/api/in") + " " + arg + " < " +
                                 m_dir.Path() + "/body.bin");
    ASSERT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_EQ(result.strOut, "taken");
    const auto requests = m_server.RequestsTo("/api/in");
    ASSERT_EQ(requests.size(), 1u);
    if (std::string(command) == "post") {
      EXPECT_EQ(requests[0].strBody, body);
    } else {
      ASSERT_EQ(requests[0].vecParts.size(), 1u);
      EXPECT_EQ(requests[0].vecParts[0].strFileName, "stdin");
      EXPECT_EQ(requests[0].vecParts[0].strContent, body);
    }
    EXPECT_EQ(RunShell("ls -A " + tmp).strOut, "") << "a temporary file was left";
  }
}

TEST_F(NivexctlDemoServers, BufferTransfersPrintTheAnswer) {
  const std::string body = s_pDir->Write("body.json", "{\"event\":\"demo\"}");
  struct TransferCase {
    const char* pszWhat;
    std::vector<std::string> vecArgs;
    std::string strAnswer;
  };
  const std::vector<TransferCase> cases = {
      {"get of the .md5 companion",
       {"get", "--no-md5", Url("NIVEX_DEMO_PACKAGE_PATH") + ".md5"},
       s_mapEnv["NIVEX_DEMO_PACKAGE_MD5"] + "\n"},
      {"post of a body",
       {"post", Url("NIVEX_DEMO_POST_PATH"), "{\"a\":1}"},
       "{\"status\":\"received\"}\n"},
      {"post of a body file",
       {"post", Url("NIVEX_DEMO_POST_PATH"), "@" + body},
       "{\"status\":\"received\"}\n"},
      {"upload", {"upload", Url("NIVEX_DEMO_POST_PATH"), body}, "{\"status\":\"received\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    std::vector<std::string> args = {"--root", s_strRoot};
    args.insert(args.end(), c.vecArgs.begin(), c.vecArgs.end());
    ToolResult result = RunTool(args);
    EXPECT_EQ(result.nStatus, 0) << result.strErr;
    EXPECT_EQ(result.strOut, c.strAnswer);
  }
}

// post URL @FILE reads FILE as upload reads its file: a symbolic link planted at the name is not
// followed, so what it points to (a root-only file, say) never reaches the server.
TEST_F(NivexctlHostileText, PostBodyFileIsNotReadThroughALink) {
  m_server.OnPost("/echo", [](const RecordedRequest& r) {
    RigResponse answer;
    answer.strBody = "echo:" + (r.vecParts.empty() ? r.strBody : r.vecParts[0].strContent);
    return answer;
  });
  const std::string secret = m_dir.Write("secret", "SECRET-CONTENT");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string link = m_dir.File("body");
  ASSERT_EQ(symlink(secret.c_str(), link.c_str()), 0);

  const ToolResult post = RunTool(Tool({"post", "http://updates.example/echo", "@" + link}));
  EXPECT_EQ(post.nStatus, 3) << post.strErr;
  EXPECT_NE(post.strErr.find("cannot read the body file " + link), std::string::npos)
      << post.strErr;
  const ToolResult upload = RunTool(Tool({"upload", "http://updates.example/echo", link}));
  EXPECT_NE(upload.nStatus, 0);
  for (const RecordedRequest& r : m_server.Requests()) {
    EXPECT_EQ(r.strBody.find("SECRET"), std::string::npos);
    for (const RecordedPart& part : r.vecParts) {
      EXPECT_EQ(part.strContent.find("SECRET"), std::string::npos);
    }
  }

  // The file itself is sent.
  const ToolResult direct = RunTool(Tool({"post", "http://updates.example/echo", "@" + secret}));
  EXPECT_EQ(direct.nStatus, 0) << direct.strErr;
  EXPECT_EQ(direct.strOut, "echo:SECRET-CONTENT");
}

}  // namespace
}  // namespace nivextest
