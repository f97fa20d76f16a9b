// CToolUtil: the directory of a path, and the last error code, which belongs to each thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "vek/FileUtil.h"
#include "vek/ToolUtil.h"

using vek::CFileUtil;
using vek::CToolUtil;

namespace {

TEST(FileUtilTest, LastErrorCodeBelongsToTheThread) {
  CToolUtil::SetLastErrorCode(0);
  int other = -1;
  std::thread worker([&] {
    CFileUtil::RemoveFile("/nonexistent-nivex-test/file");
    other = CToolUtil::GetLastErrorCode();
  });
  worker.join();
  EXPECT_EQ(other, ENOENT);
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), 0);
}

TEST(ToolUtilTest, GetFileDirPathTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/c", "/a/b"}, {"/a", "/"},  {"name", "."}, {"", ""},
      {"/a//b", "/a"},    {"//x", "/"}, {"a/b", "a"},  {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CToolUtil::GetFileDirPath(c.first), c.second) << c.first;
  }
}

}  // namespace
