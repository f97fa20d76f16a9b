// The order of a durable replacement, seen at the system calls: the staging file is flushed
// (fsync) before it is renamed onto the target, and the directory is flushed after the rename.
// Only that order makes a power loss leave the old or the new content: a rename that reaches the
// disk before the content leaves an empty or partial file under the target's name. No file
// content shows it afterwards, so this test binary interposes fsync, fdatasync and the renames
// (default visibility and exported, so the libraries' calls reach these definitions first; see
// CMakeLists.txt) and notes the calls
// on files of the test's directory, for every writer that replaces a file durably: the
// utility's WriteNewFile, the identity writer and the download through memory.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FaultSupport.h"
#include "NivexInfo.h"
#include "rig/HttpTestServer.h"
#include "vek/FileUtil.h"
#include "vek/StagedFile.h"

namespace {

std::mutex g_lock;
std::string g_strWatched;             // guarded by g_lock: calls below it are noted
std::vector<std::string> g_vecCalls;  // guarded by g_lock

std::string FdPath(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string AtPath(int dirFd, const char* path) {
  if (path == nullptr) return std::string();
  if (path[0] == '/' || dirFd == AT_FDCWD) return path;
  return FdPath(dirFd) + "/" + path;
}

// Notes "name path" (paths relative to the watched directory) when path lies below it.
void Note(const char* name, const std::string& path, const std::string& other = std::string()) {
  std::lock_guard<std::mutex> guard(g_lock);
  const std::string& dir = g_strWatched;
  if (dir.empty() || path.compare(0, dir.size(), dir) != 0) return;
  std::string call = std::string(name) + " " + path.substr(dir.size());
  if (!other.empty()) call += " -> " + other.substr(std::min(other.size(), dir.size()));
  g_vecCalls.push_back(call);
}

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static auto real = Next<int (*)(int)>("fsync");
  Note("fsync", FdPath(fd));
  return real(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  static auto real = Next<int (*)(int)>("fdatasync");
  Note("fsync", FdPath(fd));
  return real(fd);
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  static auto real = Next<int (*)(const char*, const char*)>("rename");
  Note("rename", AtPath(AT_FDCWD, from), AtPath(AT_FDCWD, to));
  return real(from, to);
}

extern "C" __attribute__((visibility("default"))) int renameat(int fromDir, const char* from,
                                                               int toDir, const char* to) {
  static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
  Note("rename", AtPath(fromDir, from), AtPath(toDir, to));
  return real(fromDir, from, toDir, to);
}

extern "C" __attribute__((visibility("default"))) int renameat2(int fromDir, const char* from,
                                                                int toDir, const char* to,
                                                                unsigned int flags) {
  static auto real = Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  Note("rename", AtPath(fromDir, from), AtPath(toDir, to));
  return real(fromDir, from, toDir, to, flags);
}

namespace nivextest {
namespace {

class DurableWriteTest : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    std::lock_guard<std::mutex> guard(g_lock);
    g_strWatched = m_files.Path() + "/";
    g_vecCalls.clear();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_strWatched.clear();
    }
    FaultTest::TearDown();
  }
  static std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<std::string> calls = g_vecCalls;
    g_vecCalls.clear();
    return calls;
  }
  // The calls of one durable replacement of dir/name: the staging file flushed, renamed onto
  // the target, the directory flushed, and nothing else. dir is relative to m_files.
  static void ExpectDurableOrder(const std::vector<std::string>& calls, const std::string& dir,
                                 const std::string& name) {
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    const std::string prefix = "fsync " + dir + "/";
    ASSERT_EQ(calls[0].compare(0, prefix.size(), prefix), 0) << calls[0];
    const std::string staging = calls[0].substr(prefix.size());
    EXPECT_TRUE(vek::CStagedFile::IsStagingName(name, staging)) << staging;
    EXPECT_EQ(calls[1], "rename " + dir + "/" + staging + " -> " + dir + "/" + name);
    EXPECT_EQ(calls[2], "fsync " + dir);
  }
};

TEST_F(DurableWriteTest, WriteNewFileFlushesTheContentBeforeTheRenameAndTheDirectoryAfter) {
  const std::string target = m_files.Write("plain/f.txt", "old");
  Calls();
  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, "new content", false));
  EXPECT_EQ(TempDir::Read(target), "new content");
  ExpectDurableOrder(Calls(), "plain", "f.txt");
}

TEST_F(DurableWriteTest, IdentityWriterFlushesInTheSameOrder) {
  // The identity file lives in the global configuration directory of the started library; watch
  // the library's root for this test.
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_strWatched = m_root.Path() + "/";
  }
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  std::vector<std::string> calls = Calls();
  // The directory may have been made first; the replacement is the last three calls.
  ASSERT_GE(calls.size(), 3u) << ::testing::PrintToString(calls);
  calls.erase(calls.begin(), calls.end() - 3);
  ExpectDurableOrder(calls, "globalcfg", "ui_ud");
}

TEST_F(DurableWriteTest, DownloadThroughMemoryFlushesInTheSameOrder) {
  CHttpTestServer server;
  const std::string content = Pattern(300000);
  server.AddFileWithMd5("/f.bin", content);
  const std::string target = m_files.Write("dl/f.bin", "old");
  Calls();
  HttpRequestInfo request(server.Url("/f.bin"), 5000, false, false, true, target);
  ASSERT_TRUE(m_pWork->DownLoadFileWithErrCode(request));
  EXPECT_EQ(TempDir::Read(target), content);
  ExpectDurableOrder(Calls(), "dl", "f.bin");
}

}  // namespace
}  // namespace nivextest
