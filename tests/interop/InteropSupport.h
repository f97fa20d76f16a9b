// Support of the interop tests: the fault tests' fixture (the library started on a temporary
// root, the domain configuration reset, a log capture) with one server we did not write
// (CInteropServer, the test's parameter), every download kind of the HTTP work as a row of a
// table, and the helper process that a test kills in the middle of a download.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InteropServer.h"
#include "faults/FaultSupport.h"
#include "support/SpawnedProcess.h"
#include "vek/FileUtil.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"
#include "vek/ToolUtil.h"

namespace nivextest {

// One way of downloading a URL with the HTTP work, on the URL's own host (no server list), with
// the certificate that the HTTP work's settings name (the naked file download takes the CA file
// in its record). File kinds write target; the others hand the body over in out.
struct InteropKind {
  const char* name;
  bool bFile;
  bool bVerifies;  // checks the ".md5" companion when the row asks for it
  std::function<bool(CHttpWork& work, const std::string& url, const std::string& target,
                     bool checkMd5, std::string& out)>
      run;
};

inline std::vector<InteropKind> InteropKinds(const std::string& caFile = "") {
  constexpr uint32_t kTimeout = 60000;
  auto record = [](const std::string& url, const std::string& target, bool checkMd5) {
    return HttpRequestInfo(url, kTimeout, false, true, checkMd5, target);
  };
  using W = CHttpWork;
  using S = const std::string;
  return {
      {"DownLoadBuffer", false, true,
       [](W& w, S& url, S&, bool md5, std::string& out) {
         return w.DownLoadBuffer(url, out, kTimeout, md5, false, true);
       }},
      {"DownLoadNakedBuffer", false, false,
       [](W& w, S& url, S&, bool, std::string& out) {
         return w.DownLoadNakedBuffer(url, out, kTimeout, false);
       }},
      {"DownLoadFileWithErrCode", true, true,
       [record](W& w, S& url, S& f, bool md5, std::string&) {
         HttpRequestInfo r = record(url, f, md5);
         return w.DownLoadFileWithErrCode(r);
       }},
      {"DownLoadRangeFile", true, true,
       [record](W& w, S& url, S& f, bool md5, std::string&) {
         HttpRequestInfo r = record(url, f, md5);
         return w.DownLoadRangeFile(r);
       }},
      {"DownLoadFileWithMaxSpeed", true, true,
       [record](W& w, S& url, S& f, bool md5, std::string&) {
         HttpRequestInfo r = record(url, f, md5);
         return w.DownLoadFileWithMaxSpeed(r);
       }},
      {"DownloadFileWithResumable", true, true,
       [record](W& w, S& url, S& f, bool md5, std::string&) {
         HttpRequestInfo r = record(url, f, md5);
         return w.DownloadFileWithResumable(r);
       }},
      {"DownLoadNakedFile", true, false,
       [record, caFile](W& w, S& url, S& f, bool, std::string&) {
         HttpRequestInfo r = record(url, f, false);
         r.strCertPath = caFile;
         return w.DownLoadNakedFile(r);
       }},
  };
}

// The helper process (Downloader.cpp) running one download of kind.
inline std::vector<std::string> DownloaderArgs(const std::string& root, const std::string& kind,
                                               const std::string& url, const std::string& file) {
  return {NIVEX_INTEROP_DOWNLOADER, root, kind, url, file};
}

// What a successful download of kind leaves in the target's directory: the target, and beside
// the resumable download's file the validator of the answer that began it (both servers send
// strong validators), which its next call would send as If-Range.
inline std::vector<std::string> LeftBy(const InteropKind& kind, const std::string& name) {
  if (std::string(kind.name) != "DownloadFileWithResumable") return {name};
  std::vector<std::string> names = {
      name, vek::CToolUtil::GetFileName(vek::CSafeFile::ValidatorPath("/d/" + name))};
  std::sort(names.begin(), names.end());
  return names;
}

// The size of the file that a download into target is writing: the target itself for the
// resumable download, its staging file for the others; -1 while there is none.
inline int64_t BytesBeingWritten(const std::string& dir, const std::string& name, bool bInPlace) {
  for (const std::string& entry : ListDir(dir)) {
    if (bInPlace ? entry != name : !vek::CStagedFile::IsStagingName(name, entry)) continue;
    struct stat st;
    if (::stat((dir + "/" + entry).c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

// Waits (at most 60 s) until that file holds at least bytes.
inline bool WaitForBytes(const std::string& dir, const std::string& name, bool bInPlace,
                         int64_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (BytesBeingWritten(dir, name, bInPlace) >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The fault tests' fixture with a server of the parameter's kind, started for each test.
class InteropTest : public FaultTest, public ::testing::WithParamInterface<EServerKind> {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    m_pServer = std::make_unique<CInteropServer>(GetParam());
    ASSERT_TRUE(m_pServer->IsRunning()) << m_pServer->Error();
    m_pWork->DisableCheckDomaincfg();
    // The helper process reads its settings from a root of its own: plain HTTP, no servers.
    m_childRoot.Write("globalcfg/domaincfg.ini",
                      "https_enable=false\ndisable_default_domain=true\n");
  }
  void TearDown() override {
    m_pServer.reset();
    CGlobalDomainConfig::GetInstance()->SetEnableHttps(false);
    FaultTest::TearDown();
  }
  CInteropServer& Server() { return *m_pServer; }

  std::unique_ptr<CInteropServer> m_pServer;
  TempDir m_childRoot;
};

inline std::string ServerName(const ::testing::TestParamInfo<EServerKind>& info) {
  return info.param == EServerKind::kApache ? "apache2" : "lighttpd";
}
// How a parameter shows in the test's name and in ctest's list.
inline void PrintTo(EServerKind kind, std::ostream* os) {
  *os << (kind == EServerKind::kApache ? "apache2" : "lighttpd");
}

}  // namespace nivextest
