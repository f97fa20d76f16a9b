// Shared fixture of the engine tests: one engine, one loopback server, one temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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

}  // namespace enginetest
