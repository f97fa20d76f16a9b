// New files are never writable by others. Whatever the umask (000 included), every file that the
// library or the tool creates gets 0644 less the umask: the target of every download kind, in a
// directory that exists and in one the download makes, the partial file that a cut resumable
// download keeps, the tool's partial file, CFileUtil::WriteNewFile's new file in both of its
// ways. An existing target keeps its mode, also one that others may write.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SecuritySupport.h"
#include "rig/HttpTestServer.h"
#include "vek/FileUtil.h"

namespace nivextest {
namespace {

// Serves /f.bin and /cut.bin, whose answer breaks off after 40,000 bytes (a resumable download
// of it keeps a partial file).
class NewFileModeTest : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    ASSERT_TRUE(m_server.IsRunning());
    m_server.AddFileWithMd5("/f.bin", m_strContent);
    m_server.AddFileWithMd5("/cut.bin", m_strContent);
    Behaviour cut;
    cut.nCloseAfterBytes = kCutAt;
    m_server.SetBehaviour("/cut.bin", cut);
  }

  static constexpr size_t kCutAt = 40000;
  const std::string m_strContent = Pattern(120000);
  CHttpTestServer m_server;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : m_nOld(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_nOld); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_nOld;
};

// -1 when the file is missing.
int ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string Octal(mode_t mask) {
  char text[8];
  std::snprintf(text, sizeof(text), "%03o", static_cast<unsigned>(mask));
  return text;
}

const mode_t kMasks[] = {0000, 0027};

TEST_F(NewFileModeTest, EveryNewFileOfTheLibraryIs0644LessTheUmask) {
  for (const mode_t mask : kMasks) {
    SCOPED_TRACE("umask " + Octal(mask));
    const int expected = static_cast<int>(0644 & ~mask);
    const std::string dir = "umask" + Octal(mask);
    ScopedUmask scoped(mask);
    for (const DownloadKind& kind : AllDownloadKinds(true)) {
      if (!kind.bFile) continue;
      SCOPED_TRACE(kind.name);
      std::string out;
      // In a directory that exists (where the download stages beside the target) and in one
      // that the download makes (the naked download makes none).
      const std::string existingDir = m_files.File(dir + "/" + kind.name);
      ASSERT_TRUE(vek::CDirUtil::MakeDirPath(existingDir));
      std::vector<std::string> targets = {existingDir + "/new.bin"};
      if (std::string(kind.name) != "DownLoadNakedFile")
        targets.push_back(existingDir + "/made/new.bin");
      for (const std::string& target : targets) {
        ASSERT_TRUE(kind.run(*m_pWork, m_server.Url("/f.bin"), target, 10000, out)) << target;
        EXPECT_EQ(TempDir::Read(target), m_strContent) << target;
        EXPECT_EQ(ModeOf(target), expected) << target;
      }
      // An existing target keeps its mode, even one that others may write (the resumable
      // download's existing file is its partial download).
      const std::string kept =
          m_files.Write(dir + "/" + kind.name + "/kept.bin",
                        kind.bKeepsPartial ? m_strContent.substr(0, 5000) : "old");
      ASSERT_EQ(::chmod(kept.c_str(), 0666), 0);
      ASSERT_TRUE(kind.run(*m_pWork, m_server.Url("/f.bin"), kept, 10000, out));
      EXPECT_EQ(TempDir::Read(kept), m_strContent);
      EXPECT_EQ(ModeOf(kept), 0666);
    }

    // The partial file that a cut resumable download keeps to continue.
    const std::string partial = m_files.File(dir + "/partial.bin");
    HttpRequestInfo resumable(m_server.Url("/cut.bin"), 10000, false, false, true, partial);
    EXPECT_FALSE(m_pWork->DownloadFileWithResumable(resumable));
    ASSERT_EQ(TempDir::Read(partial), m_strContent.substr(0, kCutAt));
    EXPECT_EQ(ModeOf(partial), expected);

    // CFileUtil::WriteNewFile: replacing and appending create alike; an explicit mode is the
    // caller's.
    const std::string written = m_files.File(dir + "/written");
    const std::string appended = m_files.File(dir + "/appended");
    const std::string secret = m_files.File(dir + "/secret");
    ASSERT_TRUE(vek::CFileUtil::WriteNewFile(written, "w", false));
    ASSERT_TRUE(vek::CFileUtil::WriteNewFile(appended, "a", true));
    ASSERT_TRUE(vek::CFileUtil::WriteNewFile(secret, "s", false, 0600));
    EXPECT_EQ(ModeOf(written), expected);
    EXPECT_EQ(ModeOf(appended), expected);
    EXPECT_EQ(ModeOf(secret), static_cast<int>(0600 & ~mask));
  }
}

#ifdef NIVEXCTL_PATH
// The tool's downloads, every mode, and the partial file of its resume mode, as a user's shell
// runs them (the tool inherits the umask).
TEST_F(NewFileModeTest, EveryNewFileOfTheToolIs0644LessTheUmask) {
  TempDir toolRoot;
  toolRoot.Write("globalcfg/domaincfg.ini", "https_enable=false\ndisable_default_domain=true\n");
  auto download = [&](mode_t mask, const std::string& mode, const std::string& url,
                      const std::string& file) {
    const std::string command = "umask " + Octal(mask) + "; '" + std::string(NIVEXCTL_PATH) +
                                "' --root '" + toolRoot.Path() +
                                "' -q download --no-server-list --mode " + mode + " '" + url +
                                "' '" + file + "' >/dev/null 2>&1";
    return std::system(command.c_str());
  };

  for (const mode_t mask : kMasks) {
    SCOPED_TRACE("umask " + Octal(mask));
    const int expected = static_cast<int>(0644 & ~mask);
    for (const std::string mode : {"memory", "range", "resume", "max-speed"}) {
      SCOPED_TRACE(mode);
      const std::string target = m_files.File("tool" + Octal(mask) + "/" + mode + "/new.bin");
      ASSERT_EQ(download(mask, mode, m_server.Url("/f.bin"), target), 0);
      EXPECT_EQ(TempDir::Read(target), m_strContent);
      EXPECT_EQ(ModeOf(target), expected);
    }
    const std::string cutTarget = m_files.File("tool" + Octal(mask) + "/cut/c.bin");
    EXPECT_NE(download(mask, "resume", m_server.Url("/cut.bin"), cutTarget), 0);
    const std::string partial = m_files.File("tool" + Octal(mask) + "/cut/.c.bin.nivexctl-partial");
    ASSERT_EQ(TempDir::Read(partial), m_strContent.substr(0, kCutAt));
    EXPECT_EQ(ModeOf(partial), expected);
    EXPECT_EQ(ModeOf(cutTarget), -1);
  }
}
#endif

}  // namespace
}  // namespace nivextest
