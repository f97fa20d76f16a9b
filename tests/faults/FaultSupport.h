// Support of the fault tests: a fixture that starts the library on a temporary root with the
// process-wide domain configuration in a known state, every download kind of the HTTP work as a
// row of a table, and small file helpers.
//
// The domain configuration is a process-wide static that no public operation empties, so the
// fixture resets it through the shared peer (support/DomainConfigReset.h).
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GlobalDomainConfig.h"
#include "NivexInit.h"
#include "http/HttpWork.h"
#include "support/DomainConfigReset.h"
#include "support/LogCapture.h"
#include "support/Pattern.h"
#include "support/Stopwatch.h"
#include "support/TempDir.h"

namespace nivextest {

// A percentage from NIVEX_TEST_SCALE (default 100) for the load tests: a sanitizer run, many
// times slower, may run them smaller. Never below 1 %, and a test that is scaled says so.
inline int LoadScalePercent() {
  const char* text = std::getenv("NIVEX_TEST_SCALE");
  int percent = text != nullptr ? std::atoi(text) : 100;
  if (percent < 1) percent = 1;
  if (percent > 100) percent = 100;
  return percent;
}
inline int Scaled(int count) {
  const int percent = LoadScalePercent();
  const int scaled = count * percent / 100;
  if (percent != 100) {
    std::printf("[ scaled   ] NIVEX_TEST_SCALE=%d%%: %d instead of %d\n", percent, scaled, count);
    ::testing::Test::RecordProperty("scaled_from", count);
    ::testing::Test::RecordProperty("scaled_to", scaled);
  }
  return scaled < 1 ? 1 : scaled;
}

// Names in a directory, "." and ".." left out, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One way of downloading a URL with the HTTP work. File kinds write target; the buffer kinds
// leave it alone and report the body through out.
struct DownloadKind {
  const char* name;
  bool bFile;          // writes the target file
  bool bKeepsPartial;  // a failure keeps what arrived in the target (the resumable download)
  std::function<bool(CHttpWork& work, const std::string& url, const std::string& target,
                     uint32_t timeoutMs, std::string& out)>
      run;
};

// Every download of the HTTP work, each on the URL's own host (no server list), verified
// against the ".md5" companion when checkMd5 is set (the naked kinds never are).
inline std::vector<DownloadKind> AllDownloadKinds(bool checkMd5 = false) {
  auto record = [checkMd5](const std::string& url, uint32_t timeout, const std::string& target) {
    return HttpRequestInfo(url, timeout, false, false, checkMd5, target);
  };
  return {
      {"DownLoadBuffer", false, false,
       [checkMd5](CHttpWork& w, const std::string& url, const std::string&, uint32_t t,
                  std::string& out) {
         return w.DownLoadBuffer(url, out, t, checkMd5, false, false);
       }},
      {"DownLoadNakedBuffer", false, false,
       [](CHttpWork& w, const std::string& url, const std::string&, uint32_t t, std::string& out) {
         return w.DownLoadNakedBuffer(url, out, t, true);
       }},
      {"DownLoadFileWithErrCode", true, false,
       [record](CHttpWork& w, const std::string& url, const std::string& f, uint32_t t,
                std::string&) {
         HttpRequestInfo r = record(url, t, f);
         return w.DownLoadFileWithErrCode(r);
       }},
      {"DownLoadRangeFile", true, false,
       [record](CHttpWork& w, const std::string& url, const std::string& f, uint32_t t,
                std::string&) {
         HttpRequestInfo r = record(url, t, f);
         return w.DownLoadRangeFile(r);
       }},
      {"DownloadFileWithResumable", true, true,
       [record](CHttpWork& w, const std::string& url, const std::string& f, uint32_t t,
                std::string&) {
         HttpRequestInfo r = record(url, t, f);
         return w.DownloadFileWithResumable(r);
       }},
      {"DownLoadFileWithMaxSpeed", true, false,
       [record](CHttpWork& w, const std::string& url, const std::string& f, uint32_t t,
                std::string&) {
         HttpRequestInfo r = record(url, t, f);
         return w.DownLoadFileWithMaxSpeed(r);
       }},
      {"DownLoadNakedFile", true, false,
       [record](CHttpWork& w, const std::string& url, const std::string& f, uint32_t t,
                std::string&) {
         HttpRequestInfo r = record(url, t, f);
         return w.DownLoadNakedFile(r);
       }},
  };
}

// Starts the library on a fresh root for every test and stops it afterwards. The server list
// starts empty and HTTPS off.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_root.Path().empty());
    CGlobalDomainConfigTestPeer::Reset({});
    ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
    m_pWork = static_cast<CHttpWork*>(GetHttpInstance());
    ASSERT_NE(m_pWork, nullptr);
  }
  void TearDown() override {
    vek::UninitNivexCommon();
    CGlobalDomainConfigTestPeer::Reset({});
  }

  TempDir m_root;
  TempDir m_files;
  LogCapture m_log;
  CHttpWork* m_pWork = nullptr;
};

}  // namespace nivextest
