#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "vek/FileUtil.h"
#include "vek/ToolUtil.h"

using vek::CDirUtil;
using vek::CFileUtil;
using vek::CToolUtil;

namespace {

// Hidden names are listed too, so a leftover temporary file shows up whatever it is called. The
// order is unspecified, which does not matter to callers that expect a single name.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Lowers the process's file size limit for the lifetime of the guard, so that a write beyond
// it fails with EFBIG: a real write failure that works for root too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process when a write passes the limit. It has to be ignored
    // before the limit drops, so that the write returns EFBIG instead.
    m_oldHandler = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_old);
    struct rlimit lowered = m_old;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    lowered.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    // The limit goes back up while the signal is still ignored, so no moment exists with the low
    // limit and the old handler together.
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_oldHandler);
  }

 private:
  struct rlimit m_old;
  sighandler_t m_oldHandler;
};

TEST(FileUtilTest, WriteNewFileReplacesContentAndKeepsMode) {
  nivextest::TempDir dir;
  // The old content is longer than the new, so overwriting in place without cutting the file would
  // leave a tail behind.
  const std::string path = dir.Write("state.ini", "old content that is longer");
  // 0600 differs from the 0644 that a new file starts from, so a replacement that lost the old
  // mode would be noticed.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  ASSERT_TRUE(CFileUtil::WriteNewFile(path, "new", false));
  EXPECT_EQ(nivextest::TempDir::Read(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"state.ini"});

  // A new file, and an empty content.
  const std::string fresh = dir.File("fresh");
  ASSERT_TRUE(CFileUtil::WriteNewFile(fresh, "", false));
  EXPECT_TRUE(CFileUtil::IsFile(fresh));
  EXPECT_EQ(CFileUtil::GetFileSize(fresh), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the new file gets 0644, with 077 it gets 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(ModeOf(fresh), 0644u & ~mask);
}

TEST(FileUtilTest, FailedWriteKeepsOldContentAndLeavesNoTemporaryFile) {
  nivextest::TempDir dir;
  const std::string path = dir.Write("ui_ud", "the old identity");
  // 65536 bytes against a limit of 4096 let the write begin and then fail partway, which is the
  // case that could damage the old file.
  const std::string big(64 * 1024, 'n');
  CToolUtil::SetLastErrorCode(0);
  {
    // The limit holds for the whole process, so the guard lives only as long as the one write.
    FileSizeLimit limit(4096);
    EXPECT_FALSE(CFileUtil::WriteNewFile(path, big, false));
  }
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), EFBIG);
  EXPECT_EQ(nivextest::TempDir::Read(path), "the old identity");
  EXPECT_EQ(DirEntries(dir.Path()), std::vector<std::string>{"ui_ud"});
}

TEST(FileUtilTest, WriteNewFileRefusalsTable) {
  nivextest::TempDir dir;
  ASSERT_TRUE(CDirUtil::MakeDirPath(dir.File("adir")));
  dir.Write("plain", "x");
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir.File("adir"), EISDIR},                 // the target is a directory
      {dir.File("missing/parent/file"), ENOENT},  // the parent does not exist
      {dir.File("plain/child"), ENOTDIR},         // a file where a directory should be
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    CToolUtil::SetLastErrorCode(0);
    EXPECT_FALSE(CFileUtil::WriteNewFile(c.path, "content", false)) << c.path;
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), c.error) << c.path;
  }
  // The refused calls must not have changed what stood in their way.
  EXPECT_TRUE(CDirUtil::IsDir(dir.File("adir")));
  EXPECT_EQ(nivextest::TempDir::Read(dir.File("plain")), "x");
}

TEST(FileUtilTest, AppendCreatesAndExtends) {
  nivextest::TempDir dir;
  const std::string path = dir.File("log");
  // With true as the last argument the text is added at the end, and a missing file is created
  // first.
  ASSERT_TRUE(CFileUtil::WriteNewFile(path, "one\n", true));
  ASSERT_TRUE(CFileUtil::WriteNewFile(path, "two\n", true));
  EXPECT_EQ(nivextest::TempDir::Read(path), "one\ntwo\n");
}

TEST(FileUtilTest, ReadFullFileReadsProcFilesToTheEnd) {
  // /proc files report a size of 0; the content must still arrive whole.
  std::string status;
  ASSERT_TRUE(CFileUtil::ReadFullFile("/proc/self/status", status));
  EXPECT_NE(status.find("Pid:\t" + std::to_string(getpid()) + "\n"), std::string::npos);
  // Confirms the premise of this test: a reader that trusted the reported size would return
  // nothing.
  EXPECT_EQ(CFileUtil::GetFileSize("/proc/self/status"), 0);

  nivextest::TempDir dir;
  // The explicit length keeps the bytes after the embedded zero.
  std::string binary("a\0b\xff", 4);
  const std::string path = dir.Write("bin", binary);
  std::string text;
  ASSERT_TRUE(CFileUtil::ReadFullFile(path, text));
  EXPECT_EQ(text, binary);
  std::vector<signed char> bytes;
  ASSERT_TRUE(CFileUtil::ReadFullFile(path, bytes));
  // The byte 0xff reads as -1 in a signed char.
  EXPECT_EQ(bytes, (std::vector<signed char>{'a', 0, 'b', -1}));
}

TEST(FileUtilTest, ReadFullFileRefusesAboveTheCap) {
  nivextest::TempDir dir;
  const std::string path = dir.Write("big", std::string(1000, 'x'));
  std::string content = "stale";
  CToolUtil::SetLastErrorCode(0);
  // The cap is the largest size allowed: 1000 bytes fail at 999 and pass at 1000. An oversized
  // file is refused as a whole, not cut to the cap.
  EXPECT_FALSE(CFileUtil::ReadFullFile(path, content, 999));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), EFBIG);
  EXPECT_TRUE(content.empty());
  // Exactly at the cap is fine.
  EXPECT_TRUE(CFileUtil::ReadFullFile(path, content, 1000));
  EXPECT_EQ(content.size(), 1000u);

  // A proc file has no size to check up front: the cap applies while reading.
  std::vector<signed char> bytes;
  EXPECT_FALSE(CFileUtil::ReadFullFile("/proc/self/status", bytes, 16));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), EFBIG);
  EXPECT_TRUE(bytes.empty());
}

TEST(FileUtilTest, ReadFailuresTable) {
  nivextest::TempDir dir;
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir.File("none"), ENOENT},
      {dir.Path(), EISDIR},
  };
  for (const auto& c : cases) {
    std::string content = "stale";
    EXPECT_FALSE(CFileUtil::ReadFullFile(c.path, content)) << c.path;
    EXPECT_EQ(CToolUtil::GetLastErrorCode(), c.error) << c.path;
    EXPECT_TRUE(content.empty());
  }
}

TEST(FileUtilTest, ReadFileLineToListBoundsLinesAndKeepsCarriageReturns) {
  nivextest::TempDir dir;
  const std::string path = dir.Write("lines", "a\r\n\nb\nlast");
  std::vector<std::string> lines = {"stale"};
  ASSERT_TRUE(CFileUtil::ReadFileLineToList(path, lines, 2048));
  // Only the line feed separates lines. The carriage return stays in "a\r", the empty line counts,
  // and so does the last one without a line feed.
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "", "b", "last"}));
  // The last argument limits the number of lines, not their length: 2 returns the first two of
  // four and still succeeds.
  ASSERT_TRUE(CFileUtil::ReadFileLineToList(path, lines, 2));
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", ""}));
  EXPECT_FALSE(CFileUtil::ReadFileLineToList(dir.File("none"), lines, 10));
  EXPECT_TRUE(lines.empty());
}

TEST(FileUtilTest, MakeDirPathCreatesEveryLevel) {
  nivextest::TempDir dir;
  const std::string deep = dir.File("a/b/c/d");
  ASSERT_TRUE(CDirUtil::MakeDirPath(deep));
  EXPECT_TRUE(CDirUtil::IsDir(deep));
  EXPECT_TRUE(CDirUtil::MakeDirPath(deep));  // existing: still true
  // Doubled and trailing slashes add no levels. As a/b already exists, only e is new.
  EXPECT_TRUE(CDirUtil::MakeDirPath(dir.File("a//b/e/")));
  EXPECT_TRUE(CDirUtil::IsDir(dir.File("a/b/e")));

  dir.Write("file", "x");
  CToolUtil::SetLastErrorCode(0);
  EXPECT_FALSE(CDirUtil::MakeDirPath(dir.File("file/sub")));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ENOTDIR);
  // An existing path counts as success only if it is a directory.
  EXPECT_FALSE(CDirUtil::MakeDirPath(dir.File("file")));
  EXPECT_FALSE(CDirUtil::MakeDirPath(""));
}

TEST(FileUtilTest, RemoveSizeAndTime) {
  nivextest::TempDir dir;
  const std::string path = dir.Write("f", "12345");
  EXPECT_EQ(CFileUtil::GetFileSize(path), 5);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(CFileUtil::GetFileLastModifiedTime(path).ToTime_t(), 1000000000);

  // A directory is refused with EISDIR and left alone, so this call cannot remove a tree by
  // mistake.
  EXPECT_FALSE(CFileUtil::RemoveFile(dir.Path()));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), EISDIR);
  EXPECT_TRUE(CFileUtil::RemoveFile(path));
  EXPECT_FALSE(CFileUtil::IsFile(path));
  EXPECT_FALSE(CFileUtil::RemoveFile(path));
  EXPECT_EQ(CToolUtil::GetLastErrorCode(), ENOENT);
  // A missing file gives -1, which keeps it apart from an empty file with size 0. The modification
  // time has no such distinct value and falls back to 0.
  EXPECT_EQ(CFileUtil::GetFileSize(path), -1);
  EXPECT_EQ(CFileUtil::GetFileLastModifiedTime(path).ToTime_t(), 0);
  EXPECT_FALSE(CFileUtil::IsFile(dir.Path()));
  EXPECT_FALSE(CDirUtil::IsDir(dir.File("nothing")));
}

}  // namespace
