// Shared fixture of the engine tests: one engine, one loopback server, one temporary directory;
// the fixture of the digest tests on top of it, and what the tests read of the requests a server
// received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rig/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/Pattern.h"
#include "support/Stopwatch.h"
#include "support/TempDir.h"
#include "vek/HttpUtil.h"

namespace enginetest {

using nivextest::Pattern;
using nivextest::SecondsSince;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_server.IsRunning()); }

  // A record for url with short limits, so that a failing test ends quickly.
  vek::HttpUtilInfo Info(const std::string& url, const std::string& file = "") const {
    vek::HttpUtilInfo info;
    info.strUrl = url;
    info.strFilePath = file;
    info.nConnectTimeout = 2000;
    info.nTimeout = 10000;
    return info;
  }

  // Names in the temporary directory, sorted: shows any temporary file left behind.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_dir.Path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  vek::CHttpUtil m_engine;
  nivextest::CHttpTestServer m_server;
  nivextest::TempDir m_dir;
};

// md5sum's answer for a file: the check that does not share code with the engine.
inline std::string Md5sum(const std::string& path) {
  const std::string command = "md5sum '" + path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  char out[64] = {0};
  if (std::fgets(out, sizeof(out), pipe.get()) == nullptr) return "";
  return std::string(out, 32);
}

class EngineDigestTest : public EngineTest {
 protected:
  vek::HttpTransferOptions Digest() const {
    vek::HttpTransferOptions options;
    options.bDigest = true;
    return options;
  }
};

// The Range headers the server saw, in order.
inline std::vector<std::string> Ranges(const std::vector<nivextest::RecordedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.Header("Range"));
  return out;
}

// The values of one header in every request, in order ("" where a request had none).
inline std::vector<std::string> HeaderOf(const std::vector<nivextest::RecordedRequest>& requests,
                                         const std::string& name) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.Header(name));
  return out;
}

}  // namespace enginetest
