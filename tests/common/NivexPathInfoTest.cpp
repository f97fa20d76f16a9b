/*
 * Checks how the root directory is found, kept and replaced, and how the two directory paths are
 * built from it. Each test gets a fresh singleton and an os-release path inside its own temporary
 * directory, so the host's distribution does not decide the result. A test writes that file, sets
 * or clears the root, then compares what the getters return. The last two tests call the object
 * from several threads at once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "NivexPathInfo.h"
#include "common/SingletonRules.h"
#include "support/TempDir.h"
#include "vek/OSInfo.h"

namespace {

class NivexPathInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_strOsRelease = m_dir.File("os-release");
    vek::COSInfo::SetOsReleasePath(m_strOsRelease);
    m_pPaths = nivex::SingletonCreate<vek::CNivexPathInfo>();
  }
  // The os-release override is set through a static call and would outlast the fixture, so it is
  // cleared here.
  void TearDown() override {
    nivex::SingletonRelease<vek::CNivexPathInfo>();
    vek::COSInfo::SetOsReleasePath("");
  }
  void WriteOsRelease(const std::string& content) { m_dir.Write("os-release", content); }

  nivextest::TempDir m_dir;
  std::string m_strOsRelease;
  // Borrowed from the singleton helpers and not deleted here; it must be fetched again after a
  // release.
  vek::CNivexPathInfo* m_pPaths = nullptr;
};

TEST_F(NivexPathInfoTest, RootFollowsTheDistributionTable) {
  struct Case {
    const char* content;  // null: no os-release file at all
    const char* root;
  };
  const Case cases[] = {
      {"NAME=x\nID=coreos\n", "/var/opt/nivex"},
      {"ID=orbeno\nVERSION_ID=2\n", "/var/opt/nivex"},
      {"ID=\"coreos\"\n", "/var/opt/nivex"},
      // Exact, case-sensitive ids only.
      {"ID=CoreOS\n", "/usr/local/nivex"},
      {"ID=coreos-edge\n", "/usr/local/nivex"},
      {"ID=ubuntu\nID_LIKE=coreos\n", "/usr/local/nivex"},
      {"NAME=coreos\n", "/usr/local/nivex"},
      {nullptr, "/usr/local/nivex"},
  };
  for (const auto& c : cases) {
    ::unlink(m_strOsRelease.c_str());
    // The previous row's file is already gone, so a null content really means no os-release.
    if (c.content != nullptr) WriteOsRelease(c.content);
    m_pPaths->SetNivexRootPath("");  // find it again
    const std::string root = c.root;
    // The first getter after the reset is a derived path, so it has to trigger the lookup itself.
    EXPECT_EQ(m_pPaths->GetGlobalCfgPath(), root + "/globalcfg") << (c.content ? c.content : "-");
    EXPECT_EQ(m_pPaths->GetNivexClientPath(), root + "/nivex_client");
    EXPECT_EQ(m_pPaths->GetNivexRootPath(), root);
  }
}

TEST_F(NivexPathInfoTest, FoundRootIsRememberedUntilAnEmptyRootIsSet) {
  WriteOsRelease("ID=coreos\n");
  EXPECT_EQ(m_pPaths->GetNivexRootPath(), "/var/opt/nivex");
  WriteOsRelease("ID=ubuntu\n");
  EXPECT_EQ(m_pPaths->GetNivexRootPath(), "/var/opt/nivex");
  m_pPaths->SetNivexRootPath("");
  EXPECT_EQ(m_pPaths->GetNivexRootPath(), "/usr/local/nivex");
}

TEST_F(NivexPathInfoTest, CallersRootIsStoredUnchanged) {
  // With coreos on file, a root wrongly taken from the distribution would read "/var/opt/nivex"
  // and fail every row.
  WriteOsRelease("ID=coreos\n");
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/agent/", "/opt/agent//nivex_client"},  // no normalising: a double slash
      {"/opt/agent", "/opt/agent/nivex_client"},
      {"relative/dir", "relative/dir/nivex_client"},
      {"/", "//nivex_client"},
  };
  for (const auto& c : cases) {
    m_pPaths->SetNivexRootPath(c.first);
    EXPECT_EQ(m_pPaths->GetNivexRootPath(), c.first);
    EXPECT_EQ(m_pPaths->GetNivexClientPath(), c.second);
    EXPECT_EQ(m_pPaths->GetGlobalCfgPath(), c.first + "/globalcfg");
  }
}

TEST_F(NivexPathInfoTest, NewInstanceAfterReleaseStartsEmpty) {
  WriteOsRelease("ID=orbeno\n");
  // If this root survived the release, the last check would see "/custom" and not the orbeno root.
  m_pPaths->SetNivexRootPath("/custom");
  nivex::SingletonRelease<vek::CNivexPathInfo>();
  m_pPaths = nivex::SingletonCreate<vek::CNivexPathInfo>();
  EXPECT_EQ(m_pPaths->GetNivexRootPath(), "/var/opt/nivex");
}

TEST_F(NivexPathInfoTest, ConcurrentFirstQuestionsAgree) {
  WriteOsRelease("ID=coreos\n");
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and nothing reallocates.
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([this, &answers, i] { answers[i] = m_pPaths->GetGlobalCfgPath(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, "/var/opt/nivex/globalcfg");
}

TEST_F(NivexPathInfoTest, DistributionIsAskedWithNoLockHeld) {
  // A FIFO as os-release holds the first question inside the file read until the test writes.
  ASSERT_EQ(::mkfifo(m_strOsRelease.c_str(), 0600), 0);
  auto asking = std::async(std::launch::async, [this] { return m_pPaths->GetNivexRootPath(); });
  // Wait, bounded, until the reader has opened the FIFO: then it is inside the question.
  int writer = -1;
  for (int i = 0; i < 5000 && writer < 0; ++i) {
    // A non-blocking open for writing fails while no reader has the FIFO open, so a negative
    // result means "not yet". With 1 ms sleeps, 5000 tries wait at least about five seconds.
    writer = ::open(m_strOsRelease.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(writer, 0);
  // With the lock held by the question, this setter would block.
  auto setting =
      std::async(std::launch::async, [this] { m_pPaths->SetNivexRootPath("/meanwhile"); });
  // Kept in a variable and checked only after the write and close: the reader needs the text and
  // the end of file to finish, and leaving early would block in the futures' destructors.
  const bool bSetterFinished =
      setting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const std::string content = "ID=coreos\n";
  EXPECT_EQ(::write(writer, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(writer);
  EXPECT_TRUE(bSetterFinished);
  EXPECT_EQ(asking.get(), "/var/opt/nivex");
  setting.wait();
  // The question stores what it found, after the setter ran.
  EXPECT_EQ(m_pPaths->GetNivexRootPath(), "/var/opt/nivex");
}

}  // namespace
