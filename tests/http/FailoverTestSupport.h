// Test support of the transfer tests: a fixture that starts the library on a temporary root with
// the process-wide domain configuration put back into a known state, and small helpers to read
// what the rig's servers received.
//
// The domain configuration is a function-local static of the process that no public operation
// can empty again, so the fixture resets it through the shared peer (support/DomainConfigReset.h).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GlobalDomainConfig.h"
#include "NivexInfo.h"
#include "NivexInit.h"
#include "NivexPathInfo.h"
#include "http/HttpWork.h"
#include "rig/HttpTestServer.h"
#include "support/DomainConfigReset.h"
#include "support/FileTime.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace nivextest {

using StringList = std::vector<std::string>;

// "127.0.0.1:<port>": how a rig server is named in the server list.
inline std::string Domain(const CHttpTestServer& server) {
  return "127.0.0.1:" + std::to_string(server.Port());
}
inline std::string Domain(const CRefusedPort& port) {
  return "127.0.0.1:" + std::to_string(port.Port());
}
inline std::string Domain(const CHangingPort& port) {
  return "127.0.0.1:" + std::to_string(port.Port());
}

// The names in a directory, sorted; empty when it does not exist.
inline StringList Entries(const std::string& dir) {
  StringList names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "METHOD path" of every request a server received, oldest first.
inline StringList Received(const CHttpTestServer& server) {
  StringList out;
  for (const RecordedRequest& r : server.Requests()) out.push_back(r.strMethod + " " + r.strPath);
  return out;
}

// Records the domains that the stage callback was called with (the tests call it on one thread,
// except the load test, which gives each thread its own recorder).
struct StageRecorder {
  HttpRequestStageInfo info;
  StringList domains;

  StageRecorder() {
    info.pContext = reinterpret_cast<uintptr_t>(this);
    info.pfnStageCallback = &StageRecorder::Callback;
  }
  static void Callback(uintptr_t context, std::string& domain, HttpRequestInfo&) {
    reinterpret_cast<StageRecorder*>(context)->domains.push_back(domain);
  }
};

// Starts the library on a fresh root for every test and stops it afterwards, so each test gets a
// new CHttpWork (no remembered server, zero failure counter, a pending domaincfg.ini check). The
// server list starts empty and HTTPS off; tests name their rig servers with SetServers().
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_root.Path().empty());
    CGlobalDomainConfigTestPeer::Reset({}, false);
    ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
    m_pWork = static_cast<CHttpWork*>(GetHttpInstance());
    ASSERT_NE(m_pWork, nullptr);
    m_log.Clear();
  }
  void TearDown() override {
    vek::UninitNivexCommon();
    CGlobalDomainConfigTestPeer::Reset({}, false);
  }

  void SetServers(const StringList& domains) { CGlobalDomainConfigTestPeer::Reset(domains, false); }
  std::string CfgDir() const { return m_root.Path() + "/globalcfg"; }
  // Gives the host an identity, so requests carry the identity header.
  void WriteUuid(const std::string& uuid) { ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(uuid)); }
  // A URL whose host the failover replaces; it resolves nowhere, so an attempt on it would fail.
  static std::string CallerUrl(const std::string& path) { return "http://caller.invalid" + path; }

  TempDir m_root;
  TempDir m_files;
  LogCapture m_log;
  CHttpWork* m_pWork = nullptr;
};

// The download kinds of the interface, for tests that run each of them.
enum class EKind { kMemory, kHeader, kRange, kResumable, kMaxSpeed };

struct KindInfo {
  EKind eKind;
  const char* name;
  bool bDirect;  // the engine writes the file itself
};

inline constexpr KindInfo kKinds[] = {
    {EKind::kMemory, "DownLoadFile", false},
    {EKind::kHeader, "DownLoadFileWithHeader", false},
    {EKind::kRange, "DownLoadRangeFile", true},
    {EKind::kResumable, "DownloadFileWithResumable", true},
    {EKind::kMaxSpeed, "DownLoadFileWithMaxSpeed", true},
};

// Runs the record form of a kind on request (whose URL, target and flags the caller set).
inline bool DownloadRecord(CHttpWork& work, EKind kind, HttpRequestInfo& request) {
  switch (kind) {
    case EKind::kMemory:
      return work.DownLoadFileWithErrCode(request);
    case EKind::kHeader:
      request.vecHeaders.push_back("X-Caller: d");
      return work.DownLoadFileWithErrCode(request);
    case EKind::kRange:
      return work.DownLoadRangeFile(request);
    case EKind::kResumable:
      return work.DownloadFileWithResumable(request);
    case EKind::kMaxSpeed:
      return work.DownLoadFileWithMaxSpeed(request);
  }
  return false;
}

// One download of url into target by the given kind, over the server list, as a caller of the
// argument forms would run it.
inline bool DownloadByKind(CHttpWork& work, EKind kind, const std::string& url,
                           const std::string& target, bool checkMd5, unsigned int timeout = 5000) {
  switch (kind) {
    case EKind::kMemory:
      return work.DownLoadFile(url, target, timeout, checkMd5, true, true);
    case EKind::kHeader:
      return work.DownLoadFileWithHeader(url, target, {"X-Caller: d"}, timeout, checkMd5, true);
    case EKind::kRange:
      return work.DownLoadRangeFile(url, target, timeout, checkMd5, true);
    default: {
      HttpRequestInfo request(url, timeout, true, true, checkMd5, target);
      return DownloadRecord(work, kind, request);
    }
  }
}

}  // namespace nivextest
