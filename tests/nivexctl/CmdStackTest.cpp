// nivexctl stack: the kernel stacks of a process's threads, as JSON.
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "NivexctlFixtures.h"
#include "ToolRunner.h"

namespace nivextest {
namespace {

TEST_F(NivexctlCommandLine, StackJsonListsEveryThread) {
  ToolResult result = RunTool({"stack", std::to_string(getpid()), "--json"});
  ASSERT_EQ(result.nStatus, 0) << result.strErr;
  Json::Value stack = OneJson(result);
  EXPECT_EQ(stack["pid"].asInt64(), getpid());
  ASSERT_GE(stack["threads"].size(), 1u);
  const std::string prefix = "/proc/" + std::to_string(getpid()) + "/task/";
  for (const auto& thread : stack["threads"]) {
    EXPECT_EQ(thread["path"].asString().rfind(prefix, 0), 0u) << thread["path"].asString();
    EXPECT_TRUE(thread["stack"].isArray());
  }
  EXPECT_EQ(stack["text"].asString().rfind(" \n path[", 0), 0u);
}

}  // namespace
}  // namespace nivextest
