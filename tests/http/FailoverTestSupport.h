// Test support of the transfer tests: a fixture that starts the library on a temporary root with
// the process-wide domain configuration put back into a known state, the fixtures built on it that
// several test files share, small helpers to read what the rig's servers received, and ranged
// answers for the rig's handlers.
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
#include <functional>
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

// The fixtures of the failover, download and pipeline tests, each shared by the files that test
// the parts of the request path its tests reach.
class TransferFailoverTest : public TransferTest {};

class TransferDownloadTest : public TransferTest {
 protected:
  bool Download(EKind kind, const std::string& url, const std::string& target, bool checkMd5,
                unsigned int timeout = 5000) {
    return DownloadByKind(*m_pWork, kind, url, target, checkMd5, timeout);
  }
};

class PipelineTest : public TransferTest {
 protected:
  // A record of the kind for url into target, verifying.
  static HttpRequestInfo Record(const std::string& url, const std::string& target,
                                bool checkMd5 = true) {
    return HttpRequestInfo(url, 5000, true, true, checkMd5, target);
  }
};

// Large contents are compared by digest, so a failure does not print megabytes.
inline std::string Md5OfFile(const std::string& path) {
  return CHttpTestServer::Md5Hex(TempDir::Read(path));
}
inline std::string Md5(const std::string& data) { return CHttpTestServer::Md5Hex(data); }

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Parses "bytes=a-" or "bytes=a-b" of a Range header; false when there is none.
inline bool ParseRange(const std::string& header, uint64_t& first, int64_t& last) {
  if (header.compare(0, 6, "bytes=") != 0) return false;
  const size_t dash = header.find('-', 6);
  if (dash == std::string::npos) return false;
  first = std::stoull(header.substr(6, dash - 6));
  last = dash + 1 < header.size() ? std::stoll(header.substr(dash + 1)) : -1;
  return true;
}

// A 206 answer with content's bytes first..last (to the end when last < 0), claimed as such in
// its Content-Range; the body holds at most delivered of them.
inline RigResponse RangedAnswer(const std::string& content, uint64_t first, int64_t last,
                                size_t delivered = std::string::npos) {
  const uint64_t end = last < 0
                           ? content.size() - 1
                           : std::min<uint64_t>(static_cast<uint64_t>(last), content.size() - 1);
  RigResponse response;
  response.strContentType = "application/octet-stream";
  response.nStatus = 206;
  response.strBody = content.substr(first, std::min<uint64_t>(end - first + 1, delivered));
  response.vecHeaders.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(end) + "/" +
                                                      std::to_string(content.size())});
  return response;
}

// A ranged server's handler: the whole content to a request without a Range header, else what
// part answers for the range asked for.
inline RigHandler RangedServer(const std::string& content,
                               std::function<RigResponse(uint64_t first, int64_t last)> part) {
  return [&content, part](const RecordedRequest& r) {
    uint64_t first = 0;
    int64_t last = -1;
    if (!ParseRange(r.Header("Range"), first, last)) {
      RigResponse whole;
      whole.strBody = content;
      return whole;
    }
    return part(first, last);
  };
}

}  // namespace nivextest
