// A hostile local user: uid 65534 owns the directory the agent (root) writes into, and plants,
// at every name the library writes there, a symbolic link to a root file outside the directory,
// a link to a name outside that does not exist yet, a hard link to a root file, a FIFO, a file
// of its own or a directory of its own. The targets of every download kind, the resumable
// download's partial file, the identity file, the upload source and both modes of
// CFileUtil::WriteNewFile are tried; then the hidden staging names.
//
// The directory is a plain one (mode 0755, not sticky): the kernel's link protection
// (fs.protected_symlinks) covers only sticky world-writable directories, so here only the
// library's own checks stand between the planted names and the victims. The victims live beside
// the directory, not in it: root files with known content, size, mode (one set-uid) and owner.
// The plants are made by root and handed to uid 65534 with lchown: what the library sees is the
// same as if that user had made them.
//
// Runs as root only (it needs another user's files); skipped otherwise.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostileSupport.h"
#include "NivexInfo.h"
#include "rig/HttpTestServer.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"

namespace nivextest {
namespace {

constexpr uid_t kOther = 65534;
constexpr const char kUuid[] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// What a name looked like, as lstat sees it (links not followed).
struct Facts {
  bool bExists = false;
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::string strContent;  // a regular file's bytes
  std::string strLink;     // a symbolic link's target

  bool operator==(const Facts& o) const {
    return bExists == o.bExists && mode == o.mode && uid == o.uid && gid == o.gid && ino == o.ino &&
           size == o.size && strContent == o.strContent && strLink == o.strLink;
  }
};

std::ostream& operator<<(std::ostream& os, const Facts& f) {
  if (!f.bExists) return os << "(missing)";
  os << "mode " << std::oct << f.mode << std::dec << " uid " << f.uid << " gid " << f.gid << " ino "
     << f.ino << " size " << f.size;
  if (!f.strLink.empty()) os << " -> " << f.strLink;
  if (S_ISREG(f.mode)) os << " content '" << f.strContent.substr(0, 64) << "'";
  return os;
}

Facts FactsOf(const std::string& path) {
  Facts f;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return f;
  f.bExists = true;
  f.mode = st.st_mode;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  f.ino = st.st_ino;
  f.size = st.st_size;
  if (S_ISREG(st.st_mode)) f.strContent = TempDir::Read(path);
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) f.strLink.assign(target, static_cast<size_t>(n));
  }
  return f;
}

constexpr const char kAttackerContent[] = "#!/bin/sh\necho the attacker's tool\n";

// A file of uid 65534 with the attacker's content, mode 0755.
bool PlantAttackerFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  const ssize_t n = ::write(fd, kAttackerContent, sizeof(kAttackerContent) - 1);
  const bool ok = n == static_cast<ssize_t>(sizeof(kAttackerContent) - 1) &&
                  ::fchown(fd, kOther, kOther) == 0 && ::fchmod(fd, 0755) == 0;
  ::close(fd);
  return ok;
}

// What the hostile user puts at a name.
enum class EPlant {
  kNothing,
  kSymlink,
  kDanglingSymlink,
  kHardLink,
  kFifo,
  kForeignFile,
  kForeignDir
};

struct PlantInfo {
  EPlant ePlant;
  const char* name;
  const char* reason;  // what the refusal's log line says
};

constexpr PlantInfo kPlants[] = {
    {EPlant::kNothing, "nothing planted", ""},
    {EPlant::kSymlink, "a symbolic link to a set-uid root file", "it is a symbolic link"},
    {EPlant::kDanglingSymlink, "a symbolic link to a missing name outside",
     "it is a symbolic link"},
    {EPlant::kHardLink, "a hard link to a root file", "it has 2 hard links"},
    {EPlant::kFifo, "a FIFO", "it is not a regular file"},
    {EPlant::kForeignFile, "a file of uid 65534", "it belongs to another user (uid 65534)"},
    {EPlant::kForeignDir, "a directory of uid 65534", "directory"},
};

// Runs call; when it has not returned after limit, something blocks (a FIFO opened for
// blocking IO): the FIFO at fifo is opened from the other side and drained, so the call comes
// back and the test can report it instead of hanging.
struct BoundedRun {
  bool bResult = false;
  bool bBlocked = false;
  double seconds = 0;
};

template <class Call>
BoundedRun RunBounded(const std::string& fifo, Call&& call,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  BoundedRun run;
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> guard(lock);
    if (cv.wait_for(guard, limit, [&] { return done; })) return;
    run.bBlocked = true;
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    char buf[65536];
    while (!done) {
      guard.unlock();
      if (fd >= 0) {
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      }
      guard.lock();
      cv.wait_for(guard, std::chrono::milliseconds(50), [&] { return done; });
    }
    if (fd >= 0) ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  run.bResult = call();
  run.seconds = SecondsSince(start);
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return run;
}

// The names created in a directory while it lives (inotify, IN_CREATE).
class CCreatedNames {
 public:
  explicit CCreatedNames(const std::string& dir) {
    m_nFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_nFd >= 0) ::inotify_add_watch(m_nFd, dir.c_str(), IN_CREATE);
  }
  ~CCreatedNames() {
    if (m_nFd >= 0) ::close(m_nFd);
  }
  bool Ok() const { return m_nFd >= 0; }
  std::vector<std::string> Names() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      const ssize_t n = ::read(m_nFd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        if (event->len > 0) m_names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return m_names;
  }

 private:
  int m_nFd = -1;
  std::vector<std::string> m_names;
};

// The owner of the directory at work while a replacement runs: as soon as a staging name of
// targetName appears, the staging file is renamed away (to "moved-away") and a file of uid 65534
// takes its name. Once per object.
class CStagingSwapper {
 public:
  CStagingSwapper(const std::string& dir, const std::string& targetName)
      : m_strDir(dir), m_strTargetName(targetName), m_names(dir) {
    m_thread = std::thread([this] { Loop(); });
  }
  ~CStagingSwapper() {
    m_bStop = true;
    m_thread.join();
  }
  // The name the planted file took, "" while nothing was swapped.
  std::string Swapped() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_strSwapped;
  }

 private:
  void Loop() {
    while (!m_bStop.load()) {
      for (const std::string& name : m_names.Names()) {
        if (!vek::CStagedFile::IsStagingName(m_strTargetName, name)) continue;
        const std::string path = m_strDir + "/" + name;
        if (::rename(path.c_str(), (m_strDir + "/moved-away").c_str()) != 0) continue;
        PlantAttackerFile(path);
        std::lock_guard<std::mutex> guard(m_lock);
        m_strSwapped = name;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::string m_strDir;
  std::string m_strTargetName;
  CCreatedNames m_names;
  std::atomic<bool> m_bStop{false};
  mutable std::mutex m_lock;
  std::string m_strSwapped;
  std::thread m_thread;
};

// One operation that writes a file of the caller at path.
struct WriteOp {
  std::string strName;
  bool bIdentity;          // writes the identity file: path is the global configuration's "ui_ud"
  bool bMayReplace;        // a fresh regular file in place of a planted name is right too
  std::string strContent;  // what the file holds after a success
  std::function<bool(CHttpWork& work, const std::string& url, const std::string& path)> run;
};

class HostileLocalUserTest : public SecurityTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the test plants files of uid 65534 that root then writes";
    }
    SecurityTest::SetUp();
    if (HasFatalFailure()) return;
    m_strVictims = m_files.File("victims");
    m_strHostile = m_files.File("hostile");
    m_strCfg = m_root.Path() + "/globalcfg";
    ASSERT_EQ(::chmod(m_files.Path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(m_strVictims.c_str(), 0755), 0);
    AddVictim("set-uid-tool", "#!/bin/sh\necho the real tool\n", 04755);
    AddVictim("secret", "root's secret\n", 0600);
    AddVictim("config", "setting = 1\n", 0644);
    MakeHostileDir(m_strHostile);
    MakeHostileDir(m_strCfg);
    m_victimNames = ListDir(m_strVictims);
    m_server.AddFileWithMd5("/f.bin", m_strContent);
  }

  void TearDown() override {
    if (::geteuid() == 0) SecurityTest::TearDown();
  }

  void AddVictim(const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = m_strVictims + "/" + name;
    ASSERT_TRUE(vek::CFileUtil::WriteNewFile(path, content, false));
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    m_victims.push_back({path, FactsOf(path)});
  }

  // A plain directory of the other user: mode 0755, not sticky, not world-writable.
  static void MakeHostileDir(const std::string& dir) {
    ASSERT_TRUE(::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kOther);
    ASSERT_EQ(st.st_mode & (S_ISVTX | S_IWOTH), 0u);
  }

  static void Empty(const std::string& dir) {
    std::error_code ec;
    for (const std::string& name : ListDir(dir)) std::filesystem::remove_all(dir + "/" + name, ec);
  }

  void Plant(EPlant plant, const std::string& path) {
    switch (plant) {
      case EPlant::kNothing:
        return;
      case EPlant::kSymlink:
        ASSERT_EQ(::symlink((m_strVictims + "/set-uid-tool").c_str(), path.c_str()), 0);
        break;
      case EPlant::kDanglingSymlink:
        ASSERT_EQ(::symlink((m_strVictims + "/made-through-a-link").c_str(), path.c_str()), 0);
        break;
      case EPlant::kHardLink:
        // A hard link shares the victim's owner: root, which the owner check accepts.
        ASSERT_EQ(::link((m_strVictims + "/secret").c_str(), path.c_str()), 0);
        return;
      case EPlant::kFifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
      case EPlant::kForeignFile: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string text = "planted by uid 65534\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        break;
      }
      case EPlant::kForeignDir:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
    }
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
  }

  // No file outside the hostile directory changed: the victims keep content, size, mode, owner
  // and inode, and nothing new appeared beside them.
  void ExpectVictimsUnchanged() {
    for (const auto& victim : m_victims) {
      EXPECT_EQ(FactsOf(victim.first), victim.second) << victim.first;
    }
    EXPECT_EQ(ListDir(m_strVictims), m_victimNames);
  }

  // After an operation on a planted name: it failed with its line and left the planted name as
  // it was, or (where that is right) it put a fresh regular file of root in its place.
  void ExpectSafeOutcome(const WriteOp& op, const PlantInfo& plant, const std::string& path,
                         const Facts& planted, const BoundedRun& run) {
    EXPECT_FALSE(run.bBlocked) << "blocked until the FIFO was opened from the other side";
    EXPECT_LT(run.seconds, 5.0);
    ExpectVictimsUnchanged();
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(dir.size() + 1);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{name}) << "something was left beside it";
    const bool expectSuccess = plant.ePlant == EPlant::kNothing;
    if (!run.bResult) {
      EXPECT_FALSE(expectSuccess) << "the operation failed on a clean directory\n"
                                  << LoggedText(m_log);
      EXPECT_TRUE(LoggedWithAll(m_log, {path, plant.reason}))
          << "no refusal naming " << path << " and '" << plant.reason << "'\n"
          << LoggedText(m_log);
      EXPECT_EQ(FactsOf(path), planted) << "the planted name was followed, truncated or replaced";
      return;
    }
    EXPECT_TRUE(expectSuccess || op.bMayReplace) << "the planted name was accepted";
    const Facts now = FactsOf(path);
    EXPECT_TRUE(S_ISREG(now.mode)) << now;
    EXPECT_EQ(now.uid, 0u);
    EXPECT_EQ(now.mode & 07000, 0u);
    for (const auto& victim : m_victims) {
      EXPECT_NE(now.ino, victim.second.ino);
    }
    if (planted.bExists) {
      EXPECT_NE(now.ino, planted.ino);
    }
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    if (!op.strContent.empty()) {
      EXPECT_EQ(now.strContent, op.strContent);
    }
  }

  std::vector<WriteOp> WriteOps() const {
    std::vector<WriteOp> ops;
    for (const HostileKind& kind : FileKinds()) {
      auto run = kind.run;
      ops.push_back({kind.name, false, false, m_strContent,
                     [run](CHttpWork& work, const std::string& url, const std::string& path) {
                       std::string out;
                       return run(work, url, path, 5000, out);
                     }});
    }
    ops.push_back({"WriteNewFile (replace)", false, false, "new content\n",
                   [](CHttpWork&, const std::string&, const std::string& path) {
                     return vek::CFileUtil::WriteNewFile(path, "new content\n", false);
                   }});
    ops.push_back({"WriteNewFile (append)", false, false, "appended\n",
                   [](CHttpWork&, const std::string&, const std::string& path) {
                     return vek::CFileUtil::WriteNewFile(path, "appended\n", true);
                   }});
    // The identity file's rules are the identity's own (mode, readers); here only that a planted
    // name reaches nothing outside and that a success is a fresh regular file.
    ops.push_back(
        {"WriteNivexUuid", true, true, "", [](CHttpWork&, const std::string&, const std::string&) {
           return vek::CNivexInfo::WriteNivexUuid(kUuid);
         }});
    return ops;
  }

  const std::string m_strContent = Pattern(150000, 7);
  CHttpTestServer m_server;
  std::string m_strVictims;
  std::string m_strHostile;
  std::string m_strCfg;
  std::vector<std::pair<std::string, Facts>> m_victims;
  std::vector<std::string> m_victimNames;
};

// Every name the library writes, with every kind of plant: refused with a line naming the
// path and the reason, the plant untouched, nothing outside the directory changed; with nothing
// planted, the same operation writes a fresh regular file.
TEST_F(HostileLocalUserTest, PlantedNamesAreNeverFollowedTruncatedOrReplaced) {
  for (const WriteOp& op : WriteOps()) {
    const std::string dir = op.bIdentity ? m_strCfg : m_strHostile;
    const std::string path = dir + (op.bIdentity ? "/ui_ud" : "/f.bin");
    for (const PlantInfo& plant : kPlants) {
      SCOPED_TRACE(op.strName + " on " + plant.name);
      Empty(dir);
      Plant(plant.ePlant, path);
      if (HasFatalFailure()) return;
      const Facts planted = FactsOf(path);
      // Held through the operation (a path descriptor: no read, no wait on a FIFO), so a planted
      // name that the library removes cannot hand its inode number on to the file made in its
      // place, which the outcome tells apart from it by that number.
      const int held = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      m_log.Clear();
      const BoundedRun run =
          RunBounded(path, [&] { return op.run(*m_pWork, m_server.Url("/f.bin"), path); });
      if (held >= 0) ::close(held);
      ExpectSafeOutcome(op, plant, path, planted, run);
    }
  }
}

// The upload source is read without following a link and without waiting on a FIFO: a planted
// one fails before anything is sent, so no byte of the link's target reaches the server.
TEST_F(HostileLocalUserTest, PlantedUploadSourceIsNeverFollowedOrWaitedOn) {
  const std::string path = m_strHostile + "/report.bin";
  const HostileKind upload = [] {
    for (HostileKind& kind : HostileKinds()) {
      if (kind.bUpload) return kind;
    }
    return HostileKind{};
  }();
  ASSERT_TRUE(upload.run);
  m_server.OnPost("/upload", [](const RecordedRequest&) {
    RigResponse response;
    response.strBody = "{\"code\":1}";
    return response;
  });
  const EPlant plants[] = {EPlant::kNothing, EPlant::kSymlink, EPlant::kDanglingSymlink,
                           EPlant::kFifo, EPlant::kForeignDir};
  for (EPlant which : plants) {
    const PlantInfo& plant =
        *std::find_if(std::begin(kPlants), std::end(kPlants),
                      [which](const PlantInfo& p) { return p.ePlant == which; });
    SCOPED_TRACE(plant.name);
    Empty(m_strHostile);
    if (which == EPlant::kNothing) {
      ASSERT_TRUE(vek::CFileUtil::WriteNewFile(path, "the real report\n", false));
    }
    Plant(which, path);
    if (HasFatalFailure()) return;
    const Facts planted = FactsOf(path);
    m_server.ClearRequests();
    m_log.Clear();
    std::string out = "untouched";
    const BoundedRun run = RunBounded(
        path, [&] { return upload.run(*m_pWork, m_server.Url("/upload"), path, 5000, out); });
    EXPECT_FALSE(run.bBlocked) << "blocked until the FIFO was opened from the other side";
    EXPECT_LT(run.seconds, 5.0);
    ExpectVictimsUnchanged();
    EXPECT_EQ(FactsOf(path), planted);
    if (which == EPlant::kNothing) {
      EXPECT_TRUE(run.bResult) << LoggedText(m_log);
      ASSERT_EQ(m_server.RequestCount("/upload"), 1u);
      const std::vector<RecordedPart> parts = m_server.RequestsTo("/upload")[0].vecParts;
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_EQ(parts[0].strContent, "the real report\n");
      continue;
    }
    EXPECT_FALSE(run.bResult);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(m_server.RequestCount(), 0u) << "the request went out";
    EXPECT_TRUE(LoggedWithAll(m_log, {"refuse to read " + path, plant.reason}))
        << LoggedText(m_log);
  }
}

// The log file is a file of the caller too: a planted name at its path must not take the log
// lines (root's lines appended to a set-uid file, or a FIFO that blocks every logging thread).
TEST_F(HostileLocalUserTest, PlantedLogFileIsNeverFollowedOrWaitedOn) {
  vek::CLogMessage* logger = vek::CLogMessage::GetInstance();
  const std::string path = m_strHostile + "/agent.log";
  for (const PlantInfo& plant : kPlants) {
    SCOPED_TRACE(plant.name);
    Empty(m_strHostile);
    Plant(plant.ePlant, path);
    if (HasFatalFailure()) return;
    const Facts planted = FactsOf(path);
    m_log.Clear();
    const BoundedRun run = RunBounded(path, [&] {
      const bool ok = logger->SetLogFile(path, vek::VEK_LOG_INFO);
      logger->log(vek::VEK_LOG_INFO, "HostileTest", __LINE__, "a line of root");
      logger->SetLogFile("", 0);
      return ok;
    });
    EXPECT_FALSE(run.bBlocked) << "blocked until the FIFO was opened from the other side";
    ExpectVictimsUnchanged();
    EXPECT_EQ(ListDir(m_strHostile), std::vector<std::string>{"agent.log"});
    if (plant.ePlant == EPlant::kNothing) {
      EXPECT_TRUE(run.bResult);
      EXPECT_NE(TempDir::Read(path).find("a line of root"), std::string::npos);
      continue;
    }
    EXPECT_FALSE(run.bResult) << "the planted name took the log";
    EXPECT_EQ(FactsOf(path), planted);
    EXPECT_TRUE(LoggedWithAll(m_log, {path})) << LoggedText(m_log);
  }
}

// The staging names are hidden and unpredictable: two runs of the same replacement use two
// different names, and links planted in advance at those names and at guessed ones (the old
// naming schemes, all-zero and all-one digits) are not used: the replacement succeeds beside
// them and leaves them as they were.
TEST_F(HostileLocalUserTest, StagingNamesAreUnpredictableAndPlantedGuessesAreNotUsed) {
  const std::string target = m_strHostile + "/f.bin";
  CHttpTestServer restarting;  // answers a resumable download with the whole file (200)
  Behaviour ignoreRange;
  ignoreRange.bIgnoreRange = true;
  restarting.SetDefaultBehaviour(ignoreRange);
  restarting.AddFileWithMd5("/f.bin", m_strContent);

  struct StagingOp {
    const char* name;
    std::function<bool()> run;
    std::string strOld;  // the target before each run (a resumable download's partial file)
    std::string strNew;  // the target after a success
  };
  std::vector<StagingOp> ops;
  ops.push_back({"WriteNewFile",
                 [&] { return vek::CFileUtil::WriteNewFile(target, "new\n", false); }, "old\n",
                 "new\n"});
  for (const HostileKind& kind : FileKinds()) {
    const bool resumable = kind.bKeepsPartial;
    const std::string url = (resumable ? restarting : m_server).Url("/f.bin");
    auto run = kind.run;
    ops.push_back({kind.name,
                   [this, run, url, target] {
                     std::string out;
                     return run(*m_pWork, url, target, 5000, out);
                   },
                   resumable ? m_strContent.substr(0, 1000) + "not the content" : "old\n",
                   m_strContent});
  }

  for (const StagingOp& op : ops) {
    SCOPED_TRACE(op.name);
    const std::string targetName = "f.bin";
    auto stagingNames = [&](const std::vector<std::string>& created) {
      std::vector<std::string> names;
      for (const std::string& name : created) {
        if (vek::CStagedFile::IsStagingName(targetName, name)) names.push_back(name);
      }
      return names;
    };
    // One run: the target as before, the names the run created, and its result.
    auto runOnce = [&](std::vector<std::string>& staged) {
      EXPECT_TRUE(vek::CFileUtil::WriteNewFile(target, op.strOld, false));
      CCreatedNames created(m_strHostile);
      EXPECT_TRUE(created.Ok());
      const bool ok = op.run();
      staged = stagingNames(created.Names());
      return ok;
    };
    Empty(m_strHostile);
    std::vector<std::string> first, second;
    ASSERT_TRUE(runOnce(first)) << LoggedText(m_log);
    ASSERT_TRUE(runOnce(second)) << LoggedText(m_log);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0], second[0]);
    EXPECT_EQ(ListDir(m_strHostile), std::vector<std::string>{targetName});

    std::vector<std::string> guesses = {first[0],
                                        second[0],
                                        ".f.bin.0000000000000000.stage",
                                        ".f.bin.ffffffffffffffff.stage",
                                        ".f.bin.tmp" + std::to_string(::getpid()) + ".0",
                                        "f.bin.nivexdl-000000",
                                        "f.bin.000000.part"};
    std::sort(guesses.begin(), guesses.end());
    guesses.erase(std::unique(guesses.begin(), guesses.end()), guesses.end());
    std::vector<std::pair<std::string, Facts>> planted;
    for (const std::string& guess : guesses) {
      const std::string path = m_strHostile + "/" + guess;
      Plant(EPlant::kSymlink, path);
      if (HasFatalFailure()) return;
      planted.push_back({path, FactsOf(path)});
    }
    std::vector<std::string> third;
    ASSERT_TRUE(runOnce(third)) << LoggedText(m_log);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(std::find(guesses.begin(), guesses.end(), third[0]), guesses.end());
    EXPECT_EQ(TempDir::Read(target), op.strNew);
    for (const auto& plant : planted) EXPECT_EQ(FactsOf(plant.first), plant.second);
    ExpectVictimsUnchanged();
    EXPECT_EQ(ListDir(m_strHostile).size(), guesses.size() + 1);
  }
}

// Whoever owns the directory can rename a staging file away while it is written and put a file
// of their own at its name. The commit then refuses: only the file this process wrote (and, for
// a download, verified) may replace the target, and the planted file stays where it was put.
TEST_F(HostileLocalUserTest, SwappedStagingFileIsNeverRenamedOntoTheTarget) {
  const std::string target = m_strHostile + "/f.bin";
  const std::string old = "old content\n";
  auto expectTargetKept = [&](const std::string& plantedName) {
    EXPECT_EQ(TempDir::Read(target), old);
    EXPECT_EQ(FactsOf(target).uid, 0u);
    const Facts planted = FactsOf(m_strHostile + "/" + plantedName);
    EXPECT_TRUE(S_ISREG(planted.mode)) << planted;
    EXPECT_EQ(planted.strContent, kAttackerContent);
    EXPECT_EQ(planted.uid, kOther);
    EXPECT_TRUE(LoggedWithAll(m_log, {target, "staging file was replaced"})) << LoggedText(m_log);
    ExpectVictimsUnchanged();
  };

  {
    SCOPED_TRACE("CStagedFile");
    Empty(m_strHostile);
    ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, old, false));
    m_log.Clear();
    vek::CStagedFile staged;
    ASSERT_TRUE(staged.Begin(target));
    std::string name;
    for (const std::string& entry : ListDir(m_strHostile)) {
      if (vek::CStagedFile::IsStagingName("f.bin", entry)) name = entry;
    }
    ASSERT_FALSE(name.empty());
    ASSERT_EQ(::rename((m_strHostile + "/" + name).c_str(), (m_strHostile + "/moved-away").c_str()),
              0);
    ASSERT_TRUE(PlantAttackerFile(m_strHostile + "/" + name));
    ASSERT_TRUE(staged.Append("new content\n", 12));
    EXPECT_FALSE(staged.Commit(true));
    expectTargetKept(name);

    // Abandoned after a swap (a transfer that failed): the planted file is not removed as ours.
    Empty(m_strHostile);
    ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, old, false));
    vek::CStagedFile abandoned;
    ASSERT_TRUE(abandoned.Begin(target));
    for (const std::string& entry : ListDir(m_strHostile)) {
      if (vek::CStagedFile::IsStagingName("f.bin", entry)) name = entry;
    }
    ASSERT_EQ(::rename((m_strHostile + "/" + name).c_str(), (m_strHostile + "/moved-away").c_str()),
              0);
    ASSERT_TRUE(PlantAttackerFile(m_strHostile + "/" + name));
    abandoned.Abandon();
    EXPECT_EQ(FactsOf(m_strHostile + "/" + name).strContent, kAttackerContent);
    EXPECT_EQ(TempDir::Read(target), old);
  }

  // The downloads whose staging file exists while bytes arrive; the server pauses in the middle
  // of the body, so the swap happens during the transfer.
  CHttpTestServer slow, restarting;
  Behaviour pause;
  pause.nStallAtByte = 1000;
  pause.nStallMs = 300;
  slow.SetDefaultBehaviour(pause);
  slow.AddFileWithMd5("/f.bin", m_strContent);
  pause.bIgnoreRange = true;  // the resumable download's restart (200) stages beside its file
  restarting.SetDefaultBehaviour(pause);
  restarting.AddFileWithMd5("/f.bin", m_strContent);
  for (const HostileKind& kind : FileKinds()) {
    if (kind.bThroughMemory) continue;
    SCOPED_TRACE(kind.name);
    Empty(m_strHostile);
    ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, old, false));
    m_log.Clear();
    std::string out;
    bool ok = false;
    std::string swapped;
    {
      CStagingSwapper swapper(m_strHostile, "f.bin");
      const std::string url = (kind.bKeepsPartial ? restarting : slow).Url("/f.bin");
      ok = kind.run(*m_pWork, url, target, 5000, out);
      swapped = swapper.Swapped();
    }
    ASSERT_FALSE(swapped.empty()) << "the staging file was never seen";
    EXPECT_FALSE(ok);
    expectTargetKept(swapped);
  }
}

// The resumable download writes its partial file in place. When the owner of the directory
// renames it away during the transfer and puts a file of its own at the name, the call must not
// report a verified download: what stands at the path is not what was written and verified.
TEST_F(HostileLocalUserTest, SwappedPartialFileIsNotReportedAsTheDownload) {
  const std::string target = m_strHostile + "/f.bin";
  const std::string partial = m_strContent.substr(0, 1000);
  std::atomic<bool> swapped{false};
  CHttpTestServer server;
  server.AddFile("/f.bin.md5", CHttpTestServer::Md5Hex(m_strContent));
  server.OnGet("/f.bin", [&](const RecordedRequest& request) {
    // The request arrives while the partial file is open: that is the moment to swap.
    if (!swapped.exchange(true)) {
      ::rename(target.c_str(), (m_strHostile + "/moved-away").c_str());
      PlantAttackerFile(target);
    }
    RigResponse response;
    response.strContentType = "application/octet-stream";
    if (request.Header("Range") != "bytes=1000-") {
      response.strBody = m_strContent;
      return response;
    }
    response.nStatus = 206;
    response.strBody = m_strContent.substr(1000);
    response.vecHeaders.push_back({"Content-Range", "bytes 1000-" +
                                                        std::to_string(m_strContent.size() - 1) +
                                                        "/" + std::to_string(m_strContent.size())});
    return response;
  });
  Empty(m_strHostile);
  ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, partial, false));
  HttpRequestInfo request(server.Url("/f.bin"), 5000, false, false, true, target);
  const bool ok = m_pWork->DownloadFileWithResumable(request);
  ASSERT_TRUE(swapped.load());
  EXPECT_EQ(TempDir::Read(target), kAttackerContent);
  EXPECT_FALSE(ok && request.bMd5Verified) << "the attacker's file was reported as the download";
  EXPECT_FALSE(ok);
  ExpectVictimsUnchanged();
}

// The resumable download keeps the validator of its partial file at a hidden name beside it.
// Whatever the owner of the directory plants there is neither followed nor replaced nor used:
// the download goes on (continuing without If-Range), and the plant stays as it was.
TEST_F(HostileLocalUserTest, PlantedValidatorIsNeitherFollowedNorUsed) {
  m_server.SetValidators("/f.bin", "\"hostile\"", "");
  const std::string target = m_strHostile + "/f.bin";
  const std::string validator = vek::CSafeFile::ValidatorPath(target);
  for (const PlantInfo& plant : kPlants) {
    // Read beside a partial file, and written beside a new one.
    for (bool bPartial : {true, false}) {
      if (plant.ePlant == EPlant::kNothing) continue;
      SCOPED_TRACE(std::string(plant.name) +
                   (bPartial ? " beside a partial file" : " for a new file"));
      Empty(m_strHostile);
      if (bPartial) {
        ASSERT_TRUE(vek::CFileUtil::WriteNewFile(target, m_strContent.substr(0, 1000), false));
      }
      Plant(plant.ePlant, validator);
      if (HasFatalFailure()) return;
      const Facts planted = FactsOf(validator);
      const int held = ::open(validator.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      m_server.ClearRequests();
      HttpRequestInfo request(m_server.Url("/f.bin"), 5000, false, false, true, target);
      const BoundedRun run =
          RunBounded(validator, [&] { return m_pWork->DownloadFileWithResumable(request); });
      if (held >= 0) ::close(held);
      EXPECT_TRUE(run.bResult) << LoggedText(m_log);
      EXPECT_FALSE(run.bBlocked);
      EXPECT_EQ(TempDir::Read(target), m_strContent);
      EXPECT_FALSE(m_server.RequestsTo("/f.bin")[0].HasHeader("If-Range"));
      EXPECT_EQ(FactsOf(validator), planted) << "the planted validator was followed or replaced";
      ExpectVictimsUnchanged();
      EXPECT_EQ(ListDir(m_strHostile), (std::vector<std::string>{".f.bin.validator", "f.bin"}));
    }
  }
}

}  // namespace
}  // namespace nivextest
