// The options every transfer command shares and the URLs they show: credentials written into a URL
// or the SOCKS5 proxy host never show, and the requests carry the library's User-Agent unless
// the caller's --header gives one.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "rig/HttpTestServer.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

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

TEST_F(NivexctlTransfer, RequestsCarryTheLibraryUserAgentUnlessTheCallerGivesOne) {
  struct AgentCase {
    const char* pszWhat;
    std::vector<std::string> vecArgs;
    const char* pszAgent;
  };
  const std::vector<AgentCase> cases = {
      {"the library's own",
       {"get", "--no-md5", ListUrl("/pkg/good.bin")},
       "nivexCommon/" NIVEX_VERSION},
      {"the caller's",
       {"get", "--no-md5", "--header", "User-Agent: probe/2", ListUrl("/pkg/good.bin")},
       "probe/2"},
      {"a download",
       {"download", ListUrl("/pkg/good.bin"), m_dir.Path() + "/ua.bin"},
       "nivexCommon/" NIVEX_VERSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    m_server.ClearRequests();
    ToolResult result = RunTool(Tool(c.vecArgs));
    ASSERT_EQ(result.nStatus, 0) << result.strErr;
    const auto requests = m_server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {  // the content and its companion alike
      EXPECT_EQ(request.Header("User-Agent"), c.pszAgent) << request.strPath;
      EXPECT_EQ(request.HeaderCount("User-Agent"), 1u) << request.strPath;
    }
  }
}

}  // namespace
}  // namespace nivextest
