// Where a download call's content waits until it is verified. The verified download through memory
// writes its target while the content is verified: what a caller must still see is the plain
// rewrite's result. Content that fails its check on one server leaves nothing behind before the
// next server's content is written; the mode of an existing target is kept, a new target gets 0644
// less the umask; a large answer (written in several pieces) arrives whole. The argument forms
// stream their answer into the staging file alone, and end and log as the record form does.
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "FailoverTestSupport.h"
#include "support/Pattern.h"
#include "vek/AlgorithmUtil.h"
#include "vek/FileUtil.h"
#include "vek/ToolUtil.h"

namespace nivextest {
namespace {

class StagedWriteTest : public TransferTest {};

StringList Names(const std::string& dir) {
  StringList names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(StagedWriteTest, RejectedContentIsGoneBeforeTheNextServersContentReplacesTheTarget) {
  const std::string wrong(300000, 'w');
  const std::string right(300000, 'r');
  CHttpTestServer liar, good;
  liar.AddFile("/f.bin", wrong);
  liar.AddFile("/f.bin.md5", CHttpTestServer::Md5Hex(right));  // not the content's digest
  good.AddFileWithMd5("/f.bin", right);
  SetServers({Domain(liar), Domain(good)});

  const std::string target = m_files.Write("d/f.bin", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(m_pWork->DownLoadFile(CallerUrl("/f.bin"), target, 5000, true, true, true));
  EXPECT_EQ(TempDir::Read(target), right);
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(m_files.File("d")), StringList{"f.bin"});
  EXPECT_EQ(m_pWork->GetCachedGetDomain(), Domain(good));
  EXPECT_TRUE(m_log.Has(4, "DownLoadFile ok " + target));
}

TEST_F(StagedWriteTest, LargeAnswerArrivesWholeInANewTargetWithTheUsualMode) {
  // Larger than several write pieces, and not a multiple of one.
  std::string content((21u << 20) + 12345, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 4096);
  CHttpTestServer server;
  server.AddFileWithMd5("/big.bin", content);
  SetServers({Domain(server)});

  const std::string target = m_files.File("new/big.bin");
  ASSERT_TRUE(vek::CDirUtil::MakeDirPath(m_files.File("new")));
  const mode_t mask = ::umask(0022);
  ::umask(mask);
  ASSERT_TRUE(m_pWork->DownLoadFile(CallerUrl("/big.bin"), target, 30000, true, true, true));
  EXPECT_TRUE(TempDir::Read(target) == content);
  EXPECT_EQ(ModeOf(target), 0644u & ~mask);
  EXPECT_EQ(Names(m_files.File("new")), StringList{"big.bin"});
}

// The argument forms of the download through memory stream their answer into the staging file
// instead of memory. What their caller sees must not change: the result, the target, the error
// integers and the library's log lines in their order are those of the record form, which still
// holds the answer in memory. And a file larger than the limit of answers in memory downloads in
// a process whose peak memory stays far below the file's size.
using Lines = std::vector<std::pair<int, std::string>>;

// What a caller of one download sees afterwards.
struct Seen {
  bool bOk = false;
  std::string strTarget;  // the target's content, or what stands there
  StringList entries;     // the names in the target's directory and in the one above it
  int nHttpCode = 0;
  int nFileError = 0;
  unsigned nFailCount = 0;
  Lines lines;  // the library's own lines (source "HttpWork"), level and text
};

bool operator==(const Seen& a, const Seen& b) {
  return a.bOk == b.bOk && a.strTarget == b.strTarget && a.entries == b.entries &&
         a.nHttpCode == b.nHttpCode && a.nFileError == b.nFileError &&
         a.nFailCount == b.nFailCount && a.lines == b.lines;
}

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  out << "ok " << seen.bOk << ", target " << seen.strTarget.size() << " bytes, http code "
      << seen.nHttpCode << ", file error " << seen.nFileError << ", failures " << seen.nFailCount
      << ", entries";
  for (const std::string& name : seen.entries) out << " " << name;
  for (const auto& line : seen.lines) out << "\n  " << line.first << " " << line.second;
  return out;
}

class StreamedDownloadTest : public TransferTest {
 protected:
  // Lays out the case's files afresh, runs one form of the download and records what is seen.
  Seen Observe(const std::function<bool(const std::string& target, int& httpCode, int& error)>& run,
               const std::string& target, const std::function<void()>& layOut) {
    std::error_code ec;
    std::filesystem::remove_all(m_files.File("case"), ec);
    layOut();
    m_pWork->CleanHttpCache();
    m_pWork->GetFailCount();
    m_log.Clear();
    Seen seen;
    seen.bOk = run(target, seen.nHttpCode, seen.nFileError);
    seen.nFailCount = m_pWork->GetFailCount();
    struct stat st;
    seen.strTarget = ::lstat(target.c_str(), &st) != 0 ? "<none>"
                     : S_ISDIR(st.st_mode)             ? "<directory>"
                                                       : TempDir::Read(target);
    const std::string dir = vek::CToolUtil::GetFileDirPath(target);
    seen.entries = Entries(dir);
    for (const std::string& name : Entries(vek::CToolUtil::GetFileDirPath(dir))) {
      seen.entries.push_back("../" + name);
    }
    for (const vek::LogRecord& record : m_log.Records()) {
      if (record.strSource == "HttpWork") seen.lines.emplace_back(record.eLevel, record.strText);
    }
    return seen;
  }
};

// Each case against the record form and the argument form in turn, with the same servers, the
// same target and no remembered server: both must end alike and log alike.
TEST_F(StreamedDownloadTest, ArgumentFormEndsAndLogsAsTheRecordForm) {
  // Large enough to be written in several pieces and digested beside the transfer.
  const std::string content = Pattern((3u << 20) + 777, 3);
  CHttpTestServer first, second;
  SetServers({Domain(first), Domain(second)});
  const std::string target = m_files.File("case/dir/f.bin");
  const struct {
    const char* name;
    std::function<void()> serve;   // what the two servers answer
    std::function<void()> layOut;  // what the target's directory holds before
  } cases[] = {
      {"content that differs from its companion, then a matching one",
       [&] {
         first.AddFileWithMd5("/f.bin", content, false);
         second.AddFileWithMd5("/f.bin", content);
       },
       [&] { m_files.Write("case/dir/f.bin", "old content"); }},
      {"a body cut short, then a whole one",
       [&] {
         first.AddFileWithMd5("/f.bin", content);
         Behaviour cut;
         cut.nCloseAfterBytes = 100000;
         first.SetBehaviour("/f.bin", cut);
         second.AddFileWithMd5("/f.bin", content);
       },
       [&] { m_files.Write("case/dir/.keep", ""); }},
      {"no server's content matches its companion",
       [&] {
         first.AddFileWithMd5("/f.bin", content, false);
         second.AddFileWithMd5("/f.bin", content, false);
       },
       [&] { m_files.Write("case/dir/f.bin", "old content"); }},
      {"a target in directories that do not exist yet",
       [&] {
         first.RemoveFile("/f.bin");
         second.AddFileWithMd5("/f.bin", content);
       },
       [&] { m_files.Write("case/.keep", ""); }},
      {"a directory where the target should be", [&] { first.AddFileWithMd5("/f.bin", content); },
       [&] { ASSERT_TRUE(vek::CDirUtil::MakeDirPath(target)); }},
  };
  auto record = [&](const std::string& path, int& httpCode, int& error) {
    HttpRequestInfo request(CallerUrl("/f.bin"), 20000, true, true, true, path);
    const bool ok = m_pWork->DownLoadFileWithErrCode(request);
    httpCode = request.nHttpCode;
    error = request.nFileErrorCode;
    // The record form keeps the answer it wrote.
    EXPECT_TRUE(!ok || request.strResponse == content);
    return ok;
  };
  auto arguments = [&](const std::string& path, int& httpCode, int& error) {
    int again = 0;
    const bool ok = m_pWork->DownLoadFileWithErrCode(CallerUrl("/f.bin"), path, httpCode, error,
                                                     again, 20000, true, true, true);
    EXPECT_EQ(again, error);
    return ok;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first.ClearBehaviours();
    first.AddFileWithMd5("/f.bin", content);
    second.AddFileWithMd5("/f.bin", content);
    c.serve();
    const Seen inMemory = Observe(record, target, c.layOut);
    c.serve();
    const Seen streamed = Observe(arguments, target, c.layOut);
    EXPECT_EQ(streamed, inMemory);
    EXPECT_FALSE(inMemory.lines.empty());
    if (inMemory.bOk) {
      EXPECT_TRUE(inMemory.strTarget == content);
      EXPECT_EQ(inMemory.lines.back(), (std::make_pair(4, "DownLoadFile ok " + target)));
    }
  }
}

// Runs the child download of StreamedDownloadChild.cpp; false when it could not run or said
// nothing. hwmKiB receives the child's peak resident memory.
bool RunChild(const std::vector<std::string>& args, bool& ok, long& hwmKiB) {
  std::string command = STREAMED_CHILD_PATH;
  for (const std::string& arg : args) command += " '" + arg + "'";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return false;
  int good = -1;
  const int fields = std::fscanf(child, "ok=%d hwm_kib=%ld", &good, &hwmKiB);
  ::pclose(child);
  ok = good == 1;
  return fields == 2;
}

// The peak memory a streamed download may reach: its own buffers and threads, with room for the
// sanitizers' shadow and quarantine (13 MiB in the normal build, under 32 MiB with either).
constexpr long kBoundKiB = 64 * 1024;

// A file of twice the default limit of answers in memory: the argument form downloads it,
// verified, in a process whose peak memory stays a fraction of it. So does a file larger than a
// lowered limit into directories that do not exist yet (its staging file waits in the nearest
// directory that does).
TEST_F(StreamedDownloadTest, FileLargerThanTheMemoryLimitInBoundedMemory) {
  CHttpTestServer server;
  // Served with its companion; the test keeps only the digest.
  auto serve = [&server](const std::string& path, size_t size, unsigned seed) {
    const std::string content = Pattern(size, seed);
    const std::string md5 = CHttpTestServer::Md5Hex(content);
    server.AddFile(path, content);
    server.AddFile(path + ".md5", md5);
    return md5;
  };
  const size_t size = 2 * vek::CHttpUtil::kDefaultMaxBodyBytes;
  const std::string md5 = serve("/big.bin", size, 9);
  const std::string smallMd5 = serve("/small.bin", 48u << 20, 10);
  const struct {
    const char* name;
    std::string path;
    std::string target;
    std::string limit;  // empty: the engine's default
    size_t size;
    std::string md5;
  } cases[] = {
      {"twice the default limit", "/big.bin", m_files.File("dir/big.bin"), "", size, md5},
      {"three times a limit of 16 MiB, into new directories", "/small.bin",
       m_files.File("new/sub/small.bin"), std::to_string(16u << 20), 48u << 20, smallMd5},
  };
  ASSERT_TRUE(vek::CDirUtil::MakeDirPath(m_files.File("dir")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {server.Url(c.path), c.target};
    if (!c.limit.empty()) args.push_back(c.limit);
    bool ok = false;
    long hwmKiB = -1;
    ASSERT_TRUE(RunChild(args, ok, hwmKiB));
    EXPECT_TRUE(ok);
    std::printf("[ streamed ] %s: %zu MiB with a peak of %ld KiB\n", c.name, c.size >> 20, hwmKiB);
    EXPECT_GT(hwmKiB, 0);
    EXPECT_LT(hwmKiB, kBoundKiB);
    EXPECT_EQ(vek::CFileUtil::GetFileSize(c.target), static_cast<int64_t>(c.size));
    EXPECT_EQ(vek::CAlgorithmUtil::toHex(
                  vek::CAlgorithmUtil::GetFileMD5BySlice_s(c.target, 1u << 20, 10)),
              c.md5);
    vek::CFileUtil::RemoveFile(c.target);
  }
  // Nothing is left beside the targets, nor where the second one was staged.
  EXPECT_EQ(Entries(m_files.File("dir")), StringList{});
  EXPECT_EQ(Entries(m_files.Path()), (StringList{"dir", "new"}));
  EXPECT_EQ(Entries(m_files.File("new/sub")), StringList{});
}

}  // namespace
}  // namespace nivextest
