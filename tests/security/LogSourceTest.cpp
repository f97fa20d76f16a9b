// The source name of every unit that logs, as a log reader sees it. Source names are interface
// like the texts (docs/abi.md): alerts and log readers select records by them, so a rename of a
// unit's source, in a refactor say, must fail here. Each row makes one unit write one record
// through its public operation and checks the record's source, level and text.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NivexInfo.h"
#include "ResourceMonitor.h"
#include "ResourceStatistics.h"
#include "SecuritySupport.h"
#include "rig/HttpTestServer.h"
#include "support/RecordingSink.h"
#include "vek/AlgorithmUtil.h"
#include "vek/FileUtil.h"
#include "vek/HttpUtil.h"
#include "vek/ProcessUtil.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"
#include "vek/ThreadUtil.h"
#include "vek/UrlUtil.h"

namespace nivextest {
namespace {

class LogSourceTest : public SecurityTest {};

// A thread body that ends by an exception, which the thread base logs.
class ThrowingThread : public vek::CThreadUtil {
 public:
  void run() override { throw std::runtime_error("boom"); }
};

struct SourceCase {
  const char* pszSource;  // "" for a fixed text of WriteLogMessage
  int nLevel;
  std::string strText;  // the record's text, or its beginning when bPrefix
  bool bPrefix;
  std::function<void()> fnLog;
};

TEST_F(LogSourceTest, EveryUnitLogsUnderItsOwnSourceName) {
  CRefusedPort refused;
  const std::string file = m_files.Write("two.bin", "ab");
  const std::string dir = m_files.File("dir");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string refusedUrl = refused.Url("/x");
  const std::string noGroup = m_files.File("no-such-group");
  CResourceMonitor monitor;
  RecordingSink sink;

  const std::vector<SourceCase> cases = {
      // The library.
      {"HttpWork", 3, "post buffer is empty", false,
       [&] {
         HttpRequestInfo request("http://caller.invalid/p", 2000, true, true, false, "");
         m_pWork->PostBuffer(request);
       }},
      {"GlobalDomainConfig", 3, "set server domain fail with invalid type 99", false,
       [] {
         CGlobalDomainConfig::GetInstance()->SetHttpSrvDomain({"a.invalid"},
                                                              static_cast<SetDomainType>(99));
       }},
      {"NivexInfo", 3, "uuid file is not exists", false, [] { vek::CNivexInfo::GetNivexUuid(); }},
      {"ResourceMonitor/ResourceMonitor", 3,
       "set thread hang check fail , check time 1 is less then 2", false,
       [&] { monitor.SetThreadHangCheckTime(1); }},
      {"ResourceMonitor/ResourceStatistics", 4, "log fd cnt is [250], real fd cnt is [201]", false,
       [] {
         CResourceStatistics statistics;
         statistics.AddFdCount(201);
       }},
      {"", 4, "CResourceMonitor::run Enter", false,
       [&] {
         ASSERT_TRUE(monitor.StartMonitor(&sink));
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (m_log.Count("CResourceMonitor::run Enter") == 0 &&
                std::chrono::steady_clock::now() < end) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         ASSERT_TRUE(monitor.StopMonitor());
       }},
      // The engine.
      {"HttpUtil", 3, "Get fail : " + vek::CUrlUtil::ForLog(refusedUrl) + ", http code : 0", true,
       [&] {
         vek::HttpUtilInfo info;
         info.strUrl = refusedUrl;
         vek::CHttpUtil().Get(info);
       }},
      // The utility library.
      {"FileUtil", 3, "refused to read " + file + ": more than 1 bytes", false,
       [&] {
         std::string content;
         vek::CFileUtil::ReadFullFile(file, content, 1);
       }},
      {"SafeFile", 3, "refuse to read " + dir + ": it is a directory", false,
       [&] { vek::CSafeFile::OpenForRead(dir); }},
      {"StagedFile", 3, "cannot replace '" + dir + "/': not a file name", false,
       [&] { vek::CStagedFile().Begin(dir + "/"); }},
      {"AlgorithmUtil", 2, "bad slice size for the MD5 of " + file, false,
       [&] { vek::CAlgorithmUtil::GetFileMD5BySlice_s(file, 0, 10); }},
      {"LogMessage", 2, "cannot open log file " + dir + ": ", true,
       [&] { vek::CLogMessage::GetInstance()->SetLogFile(dir, vek::VEK_LOG_TRACE); }},
      {"ResourceLimitUtil", 3,
       "cannot read resource limit group " + noGroup + "/cgroup.procs: ", true,
       [&] {
         vek::CResourceLimitUtil::SetLimitGroupPath(noGroup);
         vek::CResourceLimitUtil().CheckProcessLimit();
         vek::CResourceLimitUtil::SetLimitGroupPath("");
       }},
      {"ThreadUtil", 2, "thread body ended by an exception: boom", false,
       [] {
         ThrowingThread thread;
         ASSERT_TRUE(thread.startThread());
         thread.stopThread();
       }},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.strText);
    m_log.Clear();
    c.fnLog();
    bool found = false;
    for (const vek::LogRecord& r : m_log.Records()) {
      const bool match = c.bPrefix ? r.strText.compare(0, c.strText.size(), c.strText) == 0
                                   : r.strText == c.strText;
      if (!match) continue;
      found = true;
      EXPECT_EQ(r.strSource, c.pszSource);
      EXPECT_EQ(static_cast<int>(r.eLevel), c.nLevel);
      // A fixed text has no line; a formatted record names its source line.
      EXPECT_EQ(r.nLine == 0, *c.pszSource == '\0');
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace nivextest
