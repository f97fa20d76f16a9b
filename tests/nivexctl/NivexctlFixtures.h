// The fixtures of the tool's tests, each shared by the test files of the units its tests reach:
// - NivexctlCommandLine: a root whose server list names two ports where nothing listens, for
//   everything that needs no server;
// - NivexctlDemoServers: the demo's servers (scripts/demo-servers.sh: a dead server, a mirror with
//   a damaged copy, a good server and a SOCKS5 proxy, all on 127.0.0.1), started once for the
//   suite and stopped at its end;
// - NivexctlTransfer: an in-process server on 127.0.0.1 (tests/rig) as the one server, with a
//   good, a lying, a lonely and a broken file;
// - NivexctlHostileText: an in-process server for text the tool does not choose and secrets it
//   must not show.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ToolRunner.h"
#include "rig/HttpTestServer.h"
#include "support/TempDir.h"

namespace nivextest {

class NivexctlCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_root = m_dir.Path() + "/root";
    // One dead server, a proxy-free file, and the default domains kept out.
    m_dir.Write("root/globalcfg/domaincfg.ini",
                "https_enable=false\n"
                "disable_default_domain=true\n"
                "update_srv_domain=127.0.0.1:1|127.0.0.1:9\n"
                "jsrv_srv_domain=tcp1.example:443\n");
  }

  // Replaces "{root}" and "{dir}" in the arguments.
  std::vector<std::string> Expand(std::vector<std::string> args) const {
    for (auto& arg : args) {
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"{root}", m_root}, {"{dir}", m_dir.Path()}}) {
        size_t pos;
        while ((pos = arg.find(key)) != std::string::npos) arg.replace(pos, key.size(), value);
      }
    }
    return args;
  }

  static Json::Value OneJson(const ToolResult& result) {
    std::vector<Json::Value> values;
    std::string error;
    EXPECT_TRUE(ParseJsonLines(result.strOut, values, error)) << error;
    EXPECT_EQ(values.size(), 1u) << result.strOut;
    return values.empty() ? Json::Value() : values[0];
  }

  TempDir m_dir;
  std::string m_root;
};

class NivexctlDemoServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = std::make_unique<TempDir>();
    ToolResult started = RunShell("bash " NIVEX_SOURCE_DIR "/scripts/demo-servers.sh start " +
                                  s_pDir->Path() + "/servers");
    s_strStartError = started.nStatus == 0 ? "" : "demo-servers.sh start: " + started.strErr;
    std::ifstream in(s_pDir->Path() + "/servers/servers.env");
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) s_mapEnv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    s_strRoot = s_pDir->Path() + "/root";
    s_pDir->Write("root/globalcfg/domaincfg.ini",
                  "https_enable=false\n"
                  "disable_default_domain=true\n"
                  "update_srv_domain=" +
                      Server("DEAD") + "|" + Server("LYING") + "|" + Server("GOOD") +
                      "\n"
                      "sock5_proxy_host=127.0.0.1\n"
                      "sock5_proxy_port=" +
                      s_mapEnv["NIVEX_DEMO_SOCKS_PORT"] + "\n");
  }
  static void TearDownTestSuite() {
    RunShell("bash " NIVEX_SOURCE_DIR "/scripts/demo-servers.sh stop " + s_pDir->Path() +
             "/servers");
    s_pDir.reset();
    s_mapEnv.clear();
  }
  void SetUp() override { ASSERT_EQ(s_strStartError, ""); }

  static std::string Server(const std::string& role) {
    return "127.0.0.1:" + s_mapEnv["NIVEX_DEMO_" + role + "_PORT"];
  }
  static std::string Url(const std::string& pathKey) {
    return "http://updates.nivex.example" + s_mapEnv[pathKey];
  }
  static std::vector<Json::Value> JsonLines(const ToolResult& result) {
    std::vector<Json::Value> values;
    std::string error;
    EXPECT_TRUE(ParseJsonLines(result.strOut, values, error)) << error;
    return values;
  }
  static std::string FileMd5(const std::string& path) {
    ToolResult sum = RunShell("md5sum '" + path + "' | cut -d' ' -f1");
    return sum.strOut.empty() ? "" : sum.strOut.substr(0, sum.strOut.size() - 1);
  }

  inline static std::unique_ptr<TempDir> s_pDir;
  inline static std::map<std::string, std::string> s_mapEnv;
  inline static std::string s_strRoot;
  inline static std::string s_strStartError;
};

class NivexctlTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.IsRunning());
    m_root = m_dir.Path() + "/root";
    m_dir.Write("root/globalcfg/domaincfg.ini",
                "https_enable=false\ndisable_default_domain=true\nupdate_srv_domain=127.0.0.1:" +
                    std::to_string(m_server.Port()) + "\n");
    m_server.AddFileWithMd5("/pkg/good.bin", m_strContent);
    m_server.AddFileWithMd5("/pkg/lying.bin", m_strContent, false);
    m_server.AddFile("/pkg/lonely.bin", m_strContent);  // no .md5 companion
    Behaviour broken;
    broken.nStatus = 500;
    m_server.SetBehaviour("/pkg/broken.bin", broken);
  }

  std::vector<std::string> Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--root", m_root});
    return args;
  }
  // The URL as the agent writes it: its host is replaced by the server list.
  static std::string ListUrl(const std::string& path) { return "http://updates.example" + path; }

  CHttpTestServer m_server;
  TempDir m_dir;
  std::string m_root;
  const std::string m_strContent = std::string(200000, 'c') + "end";
};

class NivexctlHostileText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.IsRunning());
    m_root = m_dir.Path() + "/root";
    m_dir.Write(
        "root/globalcfg/domaincfg.ini",
        "https_enable=false\ndisable_default_domain=true\nupdate_srv_domain=" + Host() + "\n");
    m_server.AddFileWithMd5("/pkg/good.bin", "good content");
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(m_server.Port()); }
  std::vector<std::string> Tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--root", m_root});
    return args;
  }
  // True when python3's JSON reader takes every line of text (it reads UTF-8 strictly).
  bool PythonReadsEveryLine(const std::string& text) {
    const std::string file = m_dir.Write("out.json", text);
    const ToolResult check = RunShell(
        "python3 -c 'import json,sys\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "    json.loads(line)' " +
        file);
    EXPECT_EQ(check.strErr, "");
    return check.nStatus == 0;
  }

  CHttpTestServer m_server;
  TempDir m_dir;
  std::string m_root;
};

}  // namespace nivextest
