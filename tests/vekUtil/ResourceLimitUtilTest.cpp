// CResourceLimitUtil: the cgroup that the agent's processes belong to, with no group set, an
// unreadable one, and a real group that a child writes its pid into.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CgroupTestSupport.h"
#include "support/LogCapture.h"
#include "vek/ProcessUtil.h"

namespace {

using vekutiltest::Cgroup2Mount;
using vekutiltest::ReadText;

TEST(ResourceLimit, NoGroupMeansNoUtil) {
  vek::CResourceLimitUtil::SetLimitGroupPath("");
  EXPECT_EQ(nullptr, vek::GetResourceLimitUtil());
  vek::CResourceLimitUtil::SetLimitGroupPath("/sys/fs/cgroup/some-group");
  ASSERT_NE(nullptr, vek::GetResourceLimitUtil());
  EXPECT_EQ("/sys/fs/cgroup/some-group", vek::CResourceLimitUtil::GetLimitGroupPath());
  vek::CResourceLimitUtil::SetLimitGroupPath("");
  EXPECT_EQ(nullptr, vek::GetResourceLimitUtil());
}

TEST(ResourceLimit, UnreadableGroupIsLoggedAndRefused) {
  nivextest::LogCapture capture;
  vek::CResourceLimitUtil::SetLimitGroupPath("/nonexistent/nivex-group");
  EXPECT_FALSE(vek::GetResourceLimitUtil()->CheckProcessLimit());
  vek::CResourceLimitUtil::SetLimitGroupPath("");
  EXPECT_TRUE(
      capture.Contains("cannot read resource limit group /nonexistent/nivex-group/cgroup.procs"));
}

// A forked child runs the check on itself in a fresh cgroup, so this process stays where it is.
TEST(ResourceLimit, CheckWritesThePidOnceIntoARealGroup) {
  std::string mount = Cgroup2Mount();
  if (mount.empty()) GTEST_SKIP() << "no cgroup2 hierarchy mounted";
  std::string group = mount + "/nivex-test-" + std::to_string(getpid());
  if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "cannot create " << group;
  vek::CResourceLimitUtil::SetLimitGroupPath(group);
  pid_t child = fork();
  if (child == 0) {
    int code = 0;
    vek::CResourceLimitUtil* util = vek::GetResourceLimitUtil();
    if (util != nullptr && util->CheckProcessLimit()) code |= 1;   // written
    if (util != nullptr && !util->CheckProcessLimit()) code |= 2;  // already inside
    std::string cgroup = ReadText("/proc/self/cgroup");
    std::string relative = group.substr(mount.size());
    if (cgroup.find("0::" + relative + "\n") != std::string::npos) code |= 4;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  vek::CResourceLimitUtil::SetLimitGroupPath("");
  for (int attempt = 0; attempt < 50 && rmdir(group.c_str()) != 0; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(7, WEXITSTATUS(status)) << "1: written, 2: second check found it, 4: in the group";
}

}  // namespace
