// The validator of the answer that began a partial file, kept beside it and sent as If-Range:
// which validators are kept, and a file changed on the server between two calls.
#include <sys/stat.h>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "vek/SafeFile.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::RecordedRequest;
using nivextest::RigResponse;
using nivextest::TempDir;

namespace {

ino_t Inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The validator of the answer that began the partial file is kept beside it and sent as
// If-Range: a file changed on the server between two calls comes whole (never the old head with
// the new tail), and the validator describes the new file afterwards.
TEST_F(EngineTest, ResumableAsksIfRangeWithTheValidatorOfItsPartialFile) {
  const std::string first = Pattern(400000, 1);
  const std::string second = Pattern(450000, 2);
  const std::string target = m_dir.File("r.bin");
  const std::string validator = vek::CSafeFile::ValidatorPath(target);
  EXPECT_EQ(validator, m_dir.File(".r.bin.validator"));
  m_server.AddFile("/r.bin", first);
  m_server.SetValidators("/r.bin", "\"v1\"", "");
  const Behaviour cut = Behaviour::CutOnceAfter(100000);
  m_server.SetBehaviour("/r.bin", cut);

  vek::HttpUtilInfo info = Info(m_server.Url("/r.bin"), target);
  EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(TempDir::Read(target), first.substr(0, 100000));
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{".r.bin.validator", "r.bin"}));

  // The same file: continued.
  m_server.ClearRequests();
  m_server.SetBehaviour("/r.bin", cut);
  info = Info(m_server.Url("/r.bin"), target);
  EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "If-Range"),
            std::vector<std::string>{"\"v1\""});
  EXPECT_EQ(TempDir::Read(target), first.substr(0, 200000));

  // Another file now: sent whole, and the partial file starts again from it.
  m_server.AddFile("/r.bin", second);
  m_server.SetValidators("/r.bin", "\"v2\"", "");
  m_server.ClearRequests();
  info = Info(m_server.Url("/r.bin"), target);
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(info.nHttpCode, 200);
  EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "Range"),
            std::vector<std::string>{"bytes=200000-"});
  EXPECT_TRUE(TempDir::Read(target) == second);
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{".r.bin.validator", "r.bin"}));

  // The new file's validator: a later call on the whole file finds nothing missing.
  m_server.ClearRequests();
  info = Info(m_server.Url("/r.bin"), target);
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(info.nHttpCode, 416);
  EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "If-Range"),
            std::vector<std::string>{"\"v2\""});

  // A partial file that is not the one the validator was kept for (replaced, even with the same
  // content) is continued without If-Range, and that validator goes.
  const ino_t before = Inode(target);
  m_dir.Write("moved", second.substr(0, 1000));
  std::filesystem::rename(m_dir.File("moved"), target);
  ASSERT_NE(Inode(target), before);
  m_server.ClearRequests();
  info = Info(m_server.Url("/r.bin"), target);
  ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
  EXPECT_EQ(HeaderOf(m_server.RequestsTo("/r.bin"), "If-Range"), std::vector<std::string>{""});
  EXPECT_TRUE(TempDir::Read(target) == second);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"r.bin"});
}

// Which validator an answer offers: a strong ETag, else a Last-Modified date made at least a
// second before the answer; never a weak ETag, and then no date either. Without one, a
// continuation asks without If-Range, as before.
TEST_F(EngineTest, ResumableKeepsOnlyStrongValidators) {
  const std::string content = Pattern(200000, 4);
  struct Case {
    const char* name;
    const char* etag;
    const char* modified;  // the rig answers with a Date of now
    const char* ifRange;   // what the continuation sends, "" for no If-Range
  } cases[] = {
      {"strong ETag", "\"abc\"", "Sat, 01 Jan 2000 00:00:00 GMT", "\"abc\""},
      {"weak ETag", "W/\"abc\"", "", ""},
      {"weak ETag and a date", "W/\"abc\"", "Sat, 01 Jan 2000 00:00:00 GMT", ""},
      {"date only", "", "Sat, 01 Jan 2000 00:00:00 GMT", "Sat, 01 Jan 2000 00:00:00 GMT"},
      {"date not a second before the answer", "", "Fri, 31 Dec 9999 23:59:59 GMT", ""},
      {"no validator", "", "", ""},
  };
  const std::string target = m_dir.File("v.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target);
    m_server.AddFile("/v.bin", content);
    m_server.SetValidators("/v.bin", c.etag, c.modified);
    m_server.SetBehaviour("/v.bin", Behaviour::CutOnceAfter(50000));
    vek::HttpUtilInfo info = Info(m_server.Url("/v.bin"), target);
    EXPECT_FALSE(m_engine.HttpResumableGetToFile(info));
    EXPECT_EQ(std::filesystem::exists(m_dir.File(".v.bin.validator")), *c.ifRange != '\0');
    m_server.ClearRequests();
    info = Info(m_server.Url("/v.bin"), target);
    ASSERT_TRUE(m_engine.HttpResumableGetToFile(info));
    EXPECT_EQ(HeaderOf(m_server.RequestsTo("/v.bin"), "If-Range"),
              std::vector<std::string>{c.ifRange});
    EXPECT_EQ(HeaderOf(m_server.RequestsTo("/v.bin"), "Range"),
              std::vector<std::string>{"bytes=50000-"});
    EXPECT_TRUE(TempDir::Read(target) == content);
    std::filesystem::remove(m_dir.File(".v.bin.validator"));
  }
}
