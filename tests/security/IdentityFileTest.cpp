// The host identity file against a hostile local user and against junk: what the writer does
// with links, hard links, FIFOs and other users' files planted at its path (never follows or
// changes them; the new file is the writer's own, mode 0600), which files the reader refuses to
// believe (any that another user could have written), and what a host with a bad identity file
// sends: its requests, without an identity header, and at no cost for a huge file.
//
// The planting tests run as root and plant as uid 65534 in a directory that uid 65534 owns: a
// plain directory, where the kernel's link protection of sticky world-writable directories
// does not apply.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "NivexInfo.h"
#include "SecuritySupport.h"
#include "common/NivexIdentity.h"
#include "nivex/DeploymentSettings.h"
#include "rig/HttpTestServer.h"

namespace nivextest {
namespace {

constexpr uid_t kOther = 65534;  // the hostile user, and its group
const char kUuid[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// What a test compares of a file that must not change. Its link count is left out: a planted
// hard link is a name in the writer's directory, and removing that name lowers the count.
struct FileFacts {
  bool bExists = false;
  std::string strContent;
  off_t nSize = -1;
  mode_t nMode = 0;
  uid_t nUid = 0;
  gid_t nGid = 0;
  bool operator==(const FileFacts& o) const {
    return bExists == o.bExists && strContent == o.strContent && nSize == o.nSize &&
           nMode == o.nMode && nUid == o.nUid && nGid == o.nGid;
  }
};

void PrintTo(const FileFacts& f, std::ostream* out) {
  if (!f.bExists) {
    *out << "(no file)";
    return;
  }
  char mode[16];
  std::snprintf(mode, sizeof(mode), "%06o", static_cast<unsigned>(f.nMode));
  *out << "mode " << mode << ", owner " << f.nUid << ":" << f.nGid << ", " << f.nSize << " bytes \""
       << f.strContent << "\"";
}

FileFacts Facts(const std::string& path) {
  FileFacts f;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return f;
  f.bExists = true;
  f.nSize = st.st_size;
  f.nMode = st.st_mode;
  f.nUid = st.st_uid;
  f.nGid = st.st_gid;
  if (S_ISREG(st.st_mode)) f.strContent = TempDir::Read(path);
  return f;
}

// The mode that the deployment's read group setting gives the identity file.
mode_t DeployedMode() { return nivex::deployment::kIdentityReadGroup[0] != '\0' ? 0640 : 0600; }

std::string Enciphered(const std::string& plain) {
  std::string text;
  EXPECT_TRUE(nivex::EncryptUuidText(plain, text));
  return text;
}

class IdentityFileTest : public SecurityTest {
 protected:
  std::string CfgDir() const { return m_root.File("globalcfg"); }
  std::string UuidPath() const { return m_root.File("globalcfg/ui_ud"); }

  // The global configuration directory, owned by the hostile user.
  void GiveCfgDirToOther() {
    ASSERT_EQ(::mkdir(CfgDir().c_str(), 0755), 0);
    ASSERT_EQ(::chown(CfgDir().c_str(), kOther, kOther), 0);
  }
  // A file outside the directory that a planted name points at.
  std::string Victim(const std::string& name, mode_t mode, uid_t owner) {
    const std::string path = m_files.Write(name, "victim content of " + name + "\n");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    return path;
  }
  void WriteIdentity(const std::string& content, mode_t mode, uid_t owner) {
    m_root.Write("globalcfg/ui_ud", content);
    ASSERT_EQ(::chmod(UuidPath().c_str(), mode), 0);
    ASSERT_EQ(::chown(UuidPath().c_str(), owner, owner), 0);
  }
};

#define NIVEX_REQUIRE_ROOT()                                     \
  if (::geteuid() != 0) {                                        \
    GTEST_SKIP() << "planting files of another user needs root"; \
  }

TEST_F(IdentityFileTest, WriterNeverFollowsOrChangesWhatIsPlantedAtItsPath) {
  NIVEX_REQUIRE_ROOT();
  enum class EPlant { kLink, kHardLink, kFifo };
  struct Case {
    const char* name;
    EPlant ePlant;
    // The file outside the directory that the planted name leads to (or that must not come
    // into being through it), its mode and owner.
    const char* victim;
    bool bVictimExists;
    mode_t nMode;
    uid_t nOwner;
  };
  const std::vector<Case> cases = {
      {"link to a root file", EPlant::kLink, "root.conf", true, 0644, 0},
      {"link to a set-uid program", EPlant::kLink, "setuid.bin", true, 04755, 0},
      {"link to a file of the other user", EPlant::kLink, "other.conf", true, 0666, kOther},
      {"dangling link", EPlant::kLink, "created-through-the-link", false, 0, 0},
      {"hard link to a root file", EPlant::kHardLink, "hard.conf", true, 0644, 0},
      {"hard link to a file of the other user", EPlant::kHardLink, "hard-other.conf", true, 0644,
       kOther},
      {"FIFO of the other user", EPlant::kFifo, "beside-the-fifo.conf", true, 0644, 0},
  };
  const std::string removedLine =
      "uuid file " + UuidPath() + " is not a plain file of this user, removed without following it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(CfgDir(), ec);  // removes links, never what they lead to
    GiveCfgDirToOther();
    const std::string outside =
        c.bVictimExists ? Victim(c.victim, c.nMode, c.nOwner) : m_files.File(c.victim);
    const std::string path = UuidPath();
    switch (c.ePlant) {
      case EPlant::kLink:
        ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        break;
      case EPlant::kHardLink:
        ASSERT_EQ(::link(outside.c_str(), path.c_str()), 0);
        break;
      case EPlant::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
    }
    if (c.ePlant != EPlant::kHardLink) {
      ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
    }
    const FileFacts before = Facts(outside);

    m_log.Clear();
    ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(kUuid));
    EXPECT_TRUE(m_log.Has(vek::VEK_LOG_WARN, removedLine));

    EXPECT_EQ(Facts(outside), before) << "the planted name's target changed";
    struct stat st;
    ASSERT_EQ(::lstat(UuidPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, DeployedMode());
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), kUuid);
    // Nothing else is left in the directory: no staging file, no placeholder.
    EXPECT_EQ(ListDir(CfgDir()), std::vector<std::string>{"ui_ud"});
  }
}

TEST_F(IdentityFileTest, WrittenFileIsTheOwnersAloneWhateverTheUmask) {
  const mode_t mask = ::umask(0);
  // A file left by an older writer that every user could read is tightened as well.
  m_root.Write("globalcfg/ui_ud", "old");
  ASSERT_EQ(::chmod(UuidPath().c_str(), 0644), 0);
  const bool written = vek::CNivexInfo::WriteNivexUuid(kUuid);
  ::umask(mask);
  ASSERT_TRUE(written);
  struct stat st;
  ASSERT_EQ(::stat(UuidPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, DeployedMode());
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), kUuid);
}

TEST_F(IdentityFileTest, ReadGroupMakesTheFile0640WithThatGroup) {
  NIVEX_REQUIRE_ROOT();
  const struct group* other = ::getgrgid(kOther);  // "nogroup" on Debian
  if (other == nullptr) GTEST_SKIP() << "no group " << kOther << " on this host";
  ASSERT_TRUE(nivex::WriteUuidFile(kUuid, other->gr_name));
  struct stat st;
  ASSERT_EQ(::stat(UuidPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, kOther);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), kUuid);

  // Without the group (a setting changed, or a host that lacks the group) the file goes back
  // to 0600; an unknown group says so.
  m_log.Clear();
  ASSERT_TRUE(nivex::WriteUuidFile(kUuid, "nivex-no-such-group"));
  ASSERT_EQ(::stat(UuidPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(m_log.Has(vek::VEK_LOG_WARN,
                        "uuid file read group nivex-no-such-group not found, the file stays 0600"));
}

// Runs write in a child process of the hostile user (no supplementary groups) and gives its
// result: 1 written, 0 refused, -1 when the child could not become that user or did not end.
int WriteAsOther(const std::function<bool()>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
        ::setresuid(kOther, kOther, kOther) != 0) {
      ::_exit(3);
    }
    ::_exit(write() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) > 1) {
    return -1;
  }
  return WEXITSTATUS(status);
}

TEST_F(IdentityFileTest, FailedWriteKeepsTheOldFileWithItsModeAndGroup) {
  NIVEX_REQUIRE_ROOT();
  // The other user's own installation: its directory and its 0640 identity file.
  ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);
  GiveCfgDirToOther();
  WriteIdentity("old identity", 0640, kOther);

  // A read group the writer is not a member of cannot be given: the write fails and the old
  // file stays as it was, content, mode and group.
  EXPECT_EQ(WriteAsOther([] { return nivex::WriteUuidFile(kUuid, "root"); }), 0);
  struct stat st;
  ASSERT_EQ(::stat(UuidPath().c_str(), &st), 0);
  EXPECT_EQ(TempDir::Read(UuidPath()), "old identity");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, kOther);
  EXPECT_EQ(ListDir(CfgDir()), std::vector<std::string>{"ui_ud"});

  // The same user without a read group writes the file: only the group was in the way.
  EXPECT_EQ(WriteAsOther([] { return nivex::WriteUuidFile(kUuid, ""); }), 1);
  ASSERT_EQ(::stat(UuidPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_NE(TempDir::Read(UuidPath()), "old identity");
  EXPECT_EQ(ListDir(CfgDir()), std::vector<std::string>{"ui_ud"});
}

#ifdef NIVEXCTL_PATH
TEST_F(IdentityFileTest, ToolWritesTheFileForItsOwnerAlone) {
  const std::string command = "umask 000; '" + std::string(NIVEXCTL_PATH) + "' --root '" +
                              m_root.Path() + "' identity write " + kUuid + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  struct stat st;
  ASSERT_EQ(::stat(UuidPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, DeployedMode());
}
#endif

TEST_F(IdentityFileTest, ReaderRefusesAFileThatOtherUsersMayWrite) {
  NIVEX_REQUIRE_ROOT();
  const std::string good = Enciphered(std::string(kUuid) + "##36");
  auto refused = [](uid_t owner, mode_t mode) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "ui_ud file may be written by other users (owner %u, mode %04o), not read",
                  static_cast<unsigned>(owner), static_cast<unsigned>(mode));
    return std::string(text);
  };
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool bRead;
  };
  const std::vector<Case> cases = {
      {"root, 0600", 0, 0600, true},
      {"root, 0640", 0, 0640, true},
      {"root, 0644 (others read, none writes)", 0, 0644, true},
      {"root, group-writable", 0, 0660, false},
      {"root, world-writable", 0, 0606, false},
      {"another user's file", kOther, 0600, false},
      {"another user's read-only file", kOther, 0400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIdentity(good, c.mode, c.owner);
    m_log.Clear();
    EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), c.bRead ? kUuid : "");
    if (c.bRead) {
      EXPECT_TRUE(m_log.Records().empty());
    } else {
      ASSERT_EQ(m_log.Records().size(), 1u);
      EXPECT_TRUE(m_log.Has(vek::VEK_LOG_WARN, refused(c.owner, c.mode)));
    }
  }

  // A link is judged by the file it leads to: the other user's file is refused, root's read.
  ASSERT_EQ(::unlink(UuidPath().c_str()), 0);
  const std::string foreign = m_files.Write("foreign_ud", good);
  ASSERT_EQ(::chown(foreign.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(foreign.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(foreign.c_str(), UuidPath().c_str()), 0);
  m_log.Clear();
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
  EXPECT_TRUE(m_log.Has(vek::VEK_LOG_WARN, refused(kOther, 0600)));
  ASSERT_EQ(::chown(foreign.c_str(), 0, 0), 0);
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), kUuid);

  // A FIFO there neither blocks nor counts as a file.
  ASSERT_EQ(::unlink(UuidPath().c_str()), 0);
  ASSERT_EQ(::mkfifo(UuidPath().c_str(), 0600), 0);
  m_log.Clear();
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
  EXPECT_TRUE(m_log.Has(vek::VEK_LOG_WARN, "uuid file is not exists"));
}

// The host's requests with a bad identity file: sent, without the identity header.
class IdentityRequestTest : public IdentityFileTest {
 protected:
  void SetUp() override {
    IdentityFileTest::SetUp();
    ASSERT_TRUE(m_server.IsRunning());
    m_server.AddFile("/ok.bin", "ok");
  }
  bool Request() {
    HttpRequestInfo request(m_server.Url("/ok.bin"), 5000, false, false, false, "");
    return m_pWork->DownLoadBuffer(request) && request.strResponse == "ok";
  }
  size_t RequestsWithUuid() const {
    size_t n = 0;
    for (const RecordedRequest& r : m_server.Requests()) n += r.HasHeader("x-nivex-uuid") ? 1 : 0;
    return n;
  }

  CHttpTestServer m_server;
};

TEST_F(IdentityRequestTest, UuidWithALineBreakCostsTheHeaderNotTheRequest) {
  m_root.Write("globalcfg/ui_ud", Enciphered("host\r\nX-Forged: 1##17"));
  ASSERT_EQ(::chmod(UuidPath().c_str(), 0600), 0);
  EXPECT_TRUE(Request());
  EXPECT_TRUE(Request());
  EXPECT_EQ(m_server.Requests().size(), 2u);
  EXPECT_EQ(RequestsWithUuid(), 0u);
  EXPECT_EQ(m_log.Count("Decrypt ui_ud file error, uuid holds '#' or a control character"), 2u);

  // Control: a good identity is sent.
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(kUuid));
  EXPECT_TRUE(Request());
  EXPECT_EQ(RequestsWithUuid(), 1u);
}

// Reads one "Name:  value" line of a proc file of this process, as a number.
long long ProcValue(const std::string& file, const std::string& name) {
  const std::string text = "\n" + TempDir::Read("/proc/self/" + file);
  const size_t at = text.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + name.size() + 2);
}

TEST_F(IdentityRequestTest, HugeIdentityFileCostsARequestNothing) {
  // A host without identity asks for it on every request; 100 MiB of junk in its place is
  // refused from its size, never read: neither bytes read nor peak memory grow with it.
  m_root.Write("globalcfg/ui_ud", "");
  ASSERT_EQ(::truncate(UuidPath().c_str(), 100 << 20), 0);
  ASSERT_EQ(::chmod(UuidPath().c_str(), 0600), 0);
  std::ofstream("/proc/self/clear_refs") << "5";              // the peak starts again from here
  const long long peakBefore = ProcValue("status", "VmHWM");  // kB
  const long long readBefore = ProcValue("io", "rchar");      // bytes
  ASSERT_GT(peakBefore, 0);
  ASSERT_GE(readBefore, 0);
  constexpr int kRequests = 8;
  for (int i = 0; i < kRequests; ++i) EXPECT_TRUE(Request());
  EXPECT_EQ(RequestsWithUuid(), 0u);
  EXPECT_EQ(m_log.Count("Read uuid file fail"), static_cast<size_t>(kRequests));
  EXPECT_LT(ProcValue("io", "rchar") - readBefore, 8ll << 20);
  EXPECT_LT(ProcValue("status", "VmHWM") - peakBefore, 32ll * 1024);
}

}  // namespace
}  // namespace nivextest
