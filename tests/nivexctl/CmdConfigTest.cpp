// nivexctl config: the server domain configuration in force, from domaincfg.ini or the
// defaults, as text and as JSON.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"
#include "support/TempDir.h"

namespace nivextest {
namespace {

TEST_F(NivexctlCommandLine, ConfigJsonShowsTheFileAndBothLists) {
  ToolResult result = RunTool(Expand({"--root", "{root}", "config", "--json"}));
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value config = OneJson(result);
  EXPECT_EQ(config["root"].asString(), m_root);
  EXPECT_EQ(config["file"]["path"].asString(), m_root + "/globalcfg/domaincfg.ini");
  EXPECT_TRUE(config["file"]["exists"].asBool());
  struct stat st;
  ASSERT_EQ(stat((m_root + "/globalcfg/domaincfg.ini").c_str(), &st), 0);
  EXPECT_EQ(config["file"]["modified"].asInt64(), static_cast<Json::Int64>(st.st_mtime));

  // The configured HTTP servers alone: the file keeps the defaults out.
  const Json::Value& http = config["http_domains"];
  ASSERT_EQ(http["configured"].size(), 2u);
  EXPECT_EQ(http["configured"][0].asString(), "127.0.0.1:1");
  EXPECT_EQ(http["configured"][1].asString(), "127.0.0.1:9");
  ASSERT_EQ(http["effective"].size(), 2u);
  EXPECT_EQ(http["effective"][0]["domain"].asString(), "127.0.0.1:1");
  EXPECT_EQ(http["effective"][0]["source"].asString(), "configured");
  const Json::Value& tcp = config["tcp_domains"];
  ASSERT_EQ(tcp["configured"].size(), 1u);
  EXPECT_EQ(tcp["effective"][0]["domain"].asString(), "tcp1.example:443");

  EXPECT_FALSE(config["switches"]["https_enable"].asBool());
  EXPECT_FALSE(config["switches"]["disable_cert"].asBool());
  EXPECT_FALSE(config["sock5_proxy"]["in_use"].asBool());
  EXPECT_EQ(config["sock5_proxy"]["port"].asInt(), -1);
}

TEST_F(NivexctlCommandLine, ConfigWithoutFileShowsTheDefaults) {
  ToolResult result = RunTool(Expand({"--root", "{dir}/elsewhere", "config", "--json"}));
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value config = OneJson(result);
  EXPECT_FALSE(config["file"]["exists"].asBool());
  EXPECT_TRUE(config["file"]["modified"].isNull());
  EXPECT_TRUE(config["switches"]["https_enable"].asBool());
  // Six default HTTP servers (the CDN host first) and five TCP servers, none configured.
  const Json::Value& http = config["http_domains"];
  EXPECT_EQ(http["configured"].size(), 0u);
  ASSERT_EQ(http["effective"].size(), 6u);
  for (const auto& entry : http["effective"]) EXPECT_EQ(entry["source"].asString(), "default");
  EXPECT_EQ(config["tcp_domains"]["effective"].size(), 5u);
}

}  // namespace
}  // namespace nivextest
