// nivexctl against text it does not choose and secrets it must not show: JSON that stays valid
// whatever bytes a file name or a server's answer holds, a body file planted as a link, and
// credentials written into a URL or the SOCKS5 proxy host. An in-process server on 127.0.0.1
// (tests/rig) plays the agent's server.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolRunner.h"
#include "rig/HttpTestServer.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

class NivexctlHostileText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.IsRunning());
    m_root = m_dir.Path() + "/root";
    m_dir.Write(
        "root/globalcfg/domaincfg.ini",
        "https_enable=false\ndisable_default_domain=true\nupdate_srv_domain=" + Host() + "\n");
    m_server.AddFileWithMd5("/pkg/good.bin", "good content");
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(m_server.Port()); }
  std::vector<std::string> Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--root", m_root});
    return args;
  }
  // True when python3's JSON reader takes every line of text (it reads UTF-8 strictly).
  bool PythonReadsEveryLine(const std::string& text) {
    const std::string file = m_dir.Write("out.json", text);
    const ToolResult check = RunShell(
        "python3 -c 'import json,sys\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "    json.loads(line)' " +
        file);
    EXPECT_EQ(check.strErr, "");
    return check.nStatus == 0;
  }

  CHttpTestServer m_server;
  TempDir m_dir;
  std::string m_root;
};

// Every object the tool prints is valid JSON, also when what it reports holds bytes that are
// not UTF-8: a file name, a bad command line's word, a server's redirect path. Such bytes are
// shown as \xHH, as log lines show them.
TEST_F(NivexctlHostileText, JsonIsValidWhateverTheTextHolds) {
  const std::string name = m_dir.File("a\xff\xfe\".bin");
  const ToolResult saved =
      RunTool(Tool({"download", "--json", "http://updates.example/pkg/good.bin", name}));
  ASSERT_EQ(saved.nStatus, 0) << saved.strErr;
  EXPECT_TRUE(PythonReadsEveryLine(saved.strOut)) << saved.strOut;
  EXPECT_NE(saved.strOut.find("a\\\\xff\\\\xfe\\\".bin"), std::string::npos) << saved.strOut;

  const ToolResult usage = RunTool(Tool({"download", "--json", "ftp://h/\xc3\x28", name}));
  EXPECT_EQ(usage.nStatus, 2);
  EXPECT_TRUE(PythonReadsEveryLine(usage.strOut)) << usage.strOut;

  // The redirect-info answer names a path that is not UTF-8; the redirect fails (the server has
  // no such file) and the attempt on it is listed before the direct route delivers.
  m_server.OnPost("/file_policy/file", [](const RecordedRequest&) {
    RigResponse answer;
    answer.strBody = "{\"code\":1,\"redirectPath\":\"b/\xff\xfe.bin\"}";
    return answer;
  });
  const ToolResult redirected =
      RunTool(Tool({"download", "--json", "--cache-proxy", "http://updates.example/pkg/good.bin",
                    m_dir.File("r.bin")}));
  ASSERT_EQ(redirected.nStatus, 0) << redirected.strErr;
  EXPECT_TRUE(PythonReadsEveryLine(redirected.strOut)) << redirected.strOut;
  EXPECT_NE(redirected.strOut.find("/b/\\\\xff\\\\xfe.bin"), std::string::npos)
      << redirected.strOut;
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

// Credentials written into a URL never show: not in the story, the failure line, the JSON or the
// library's records (a password may hold "@": the credentials end at the last "@" of the
// authority). Those of the SOCKS5 proxy host show as user:***@.
TEST_F(NivexctlHostileText, CredentialsAreNeverShown) {
  const std::string host = Host();
  const struct {
    std::vector<std::string> vecArgs;
    const char* pszSecret;
  } cases[] = {
      {{"get", "--no-server-list", "http://user:p@ss@" + host + "/pkg/none"}, "p@ss"},
      {{"get", "--no-server-list", "http://agent:s3cret@" + host + "/pkg/none"}, "s3cret"},
      {{"get", "http://agent:s3cret@updates.example/pkg/none"}, "s3cret"},
      {{"download", "--no-server-list", "http://agent:s3cret@" + host + "/pkg/good.bin",
        m_dir.File("g1.bin")},
       "s3cret"},
      {{"download", "--json", "--no-server-list", "http://user:p@ss@" + host + "/pkg/good.bin",
        m_dir.File("g2.bin")},
       "p@ss"},
      {{"post", "http://agent:s3cret@updates.example/none", "body"}, "s3cret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vecArgs.back());
    std::vector<std::string> args = c.vecArgs;
    args.insert(args.begin(), {"--log-level", "trace"});
    const ToolResult result = RunTool(Tool(args));
    EXPECT_EQ(result.strOut.find(c.pszSecret), std::string::npos) << result.strOut;
    EXPECT_EQ(result.strErr.find(c.pszSecret), std::string::npos) << result.strErr;
    EXPECT_EQ(result.strErr.find("ss@"), std::string::npos) << result.strErr;
  }

  m_dir.Write("root/globalcfg/domaincfg.ini",
              "https_enable=false\nsock5_proxy_host=agent:s3cr@t@proxy.example\n"
              "sock5_proxy_port=1080\n");
  const ToolResult text = RunTool(Tool({"config"}));
  EXPECT_EQ(text.nStatus, 0) << text.strErr;
  EXPECT_NE(text.strOut.find("agent:***@proxy.example:1080"), std::string::npos) << text.strOut;
  const ToolResult json = RunTool(Tool({"config", "--json"}));
  EXPECT_NE(json.strOut.find("\"host\":\"agent:***@proxy.example\""), std::string::npos)
      << json.strOut;
  for (const ToolResult* r : {&text, &json}) {
    EXPECT_EQ(r->strOut.find("s3cr"), std::string::npos) << r->strOut;
  }
}

}  // namespace
}  // namespace nivextest
