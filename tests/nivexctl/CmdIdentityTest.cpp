// nivexctl identity write and uuid: the host identity file written and read back.

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"

namespace nivextest {
namespace {

TEST_F(NivexctlCommandLine, IdentityWrittenIsReadBack) {
  const std::string uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  ToolResult written = RunTool(Expand({"--root", "{root}", "identity", "write", uuid, "--json"}));
  ASSERT_EQ(written.nStatus, 0) << written.strErr;
  EXPECT_EQ(OneJson(written)["file"].asString(), m_root + "/globalcfg/ui_ud");

  ToolResult read = RunTool(Expand({"--root", "{root}", "uuid", "--json"}));
  ASSERT_EQ(read.nStatus, 0) << read.strErr;
  EXPECT_EQ(OneJson(read)["uuid"].asString(), uuid);
  ToolResult plain = RunTool(Expand({"--root", "{root}", "uuid"}));
  EXPECT_EQ(plain.strOut, uuid + "\n");
}

}  // namespace
}  // namespace nivextest
