// domaincfg.ini: what one parse applies, files that cannot be read, what carries over from one
// parse to the next, the re-read on a changed modification time, and readers of the store while
// the file is parsed again. Real files throughout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DomainTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/FileUtil.h"

namespace {

using Peer = CGlobalDomainConfigTestPeer;
using LogLines = std::vector<std::pair<int, std::string>>;

const char kRefusal[] = "disable modify domain, do not allow to add new tcp server domain";
const char kClearDefaults[] =
    "disable default domain and disable modify domain, clear default domain";
const char kLoadFail[] = "readConfig NetWorkConfigFilePath Fail";
constexpr time_t kTime = 1700000000;
constexpr off_t kBound = 1024 * 1024;

// The records of the domain configuration, in order.
LogLines DomainLines(const nivextest::LogCapture& log) {
  LogLines lines;
  for (const vek::LogRecord& r : log.Records()) {
    if (r.strSource == "GlobalDomainConfig") lines.emplace_back(r.eLevel, r.strText);
  }
  return lines;
}

class DomainCfgParse : public ::testing::Test {
 protected:
  // Writes a domaincfg.ini with the given modification time and returns its path.
  std::string WriteCfg(const std::string& content, time_t mtime = kTime,
                       const std::string& name = "domaincfg.ini") {
    const std::string path = m_dir.Write(name, content);
    EXPECT_TRUE(SetFileTime(path, mtime)) << path;
    return path;
  }
  // A sparse file of the given size: large on paper, nothing on disk.
  std::string WriteSparse(const std::string& name, off_t size) {
    const std::string path = m_dir.Write(name, "");
    EXPECT_EQ(truncate(path.c_str(), size), 0) << path;
    return path;
  }

  nivextest::TempDir m_dir;
};

TEST_F(DomainCfgParse, OneParseAppliesTheFile) {
  // The state a fresh store reaches; each case changes what its file changes.
  struct Case {
    const char* name;
    std::string text;
    void (*expect)(DomainState&);
    LogLines logs;
  };
  auto none = [](DomainState&) {};
  std::string atBound = "update_srv_domain=big\n";
  atBound += "#" + std::string(kBound - atBound.size() - 2, 'x') + "\n";

  const std::vector<Case> cases = {
      {"worked example",
       "https_enable=true\nupdate_srv_domain=srvA|srvB\nsock5_proxy_host=proxyhost\n"
       "sock5_proxy_port=1080\n",
       [](DomainState& s) {
         s.vecHttp = {"srvA", "srvB"};
         s.strProxyHost = "proxyhost";
         s.nProxyPort = 1080;
       },
       {}},
      {"empty file", "", none, {}},
      {"comments only", "; a comment\n# another\n\n", none, {}},
      {"https off", "https_enable=false\n", [](DomainState& s) { s.bEnableHttps = false; }, {}},
      {"every switch",
       "https_enable=off\ndisable_default_domain=true\ndisable_redirect=yes\ndisable_cert=1\n",
       [](DomainState& s) {
         s.bEnableHttps = false;
         s.bDisableDefaultDomain = s.bDisableRedirect = s.bDisableCert = true;
       },
       {{4, "disable cert"}}},

      // The modify switch needs both lists; with both it replaces (the lists were empty).
      {"modify switch with one list",
       "disable_modify_domain=true\nupdate_srv_domain=a|b\n",
       [](DomainState& s) {
         s.vecHttp = {"a", "b"};
       },
       {}},
      {"modify switch with both lists",
       "disable_modify_domain=true\njsrv_srv_domain=t1\nupdate_srv_domain=h1|h2\n",
       [](DomainState& s) {
         s.vecTcp = {"t1"};
         s.vecHttp = {"h1", "h2"};
         s.bDisableModifyDomain = true;
       },
       {}},
      {"both disable switches with both lists",
       "disable_default_domain=true\ndisable_modify_domain=true\njsrv_srv_domain=t1\n"
       "update_srv_domain=h1\n",
       [](DomainState& s) {
         s.vecTcp = {"t1"};
         s.vecHttp = {"h1"};
         s.vecDefaultTcp.clear();
         s.vecDefaultHttp.clear();
         s.bDisableDefaultDomain = s.bDisableModifyDomain = true;
       },
       {{4, kClearDefaults}}},
      {"both disable switches with one list",
       "disable_default_domain=1\ndisable_modify_domain=1\nupdate_srv_domain=h1\n",
       [](DomainState& s) {
         s.vecHttp = {"h1"};
         s.bDisableDefaultDomain = true;
       },
       {}},

      // Only the unnamed section counts.
      {"keys under a section",
       "[net]\nhttps_enable=false\nupdate_srv_domain=x\nsock5_proxy_port=1\n",
       none,
       {}},
      {"keys before the first section",
       "jsrv_srv_domain=t\n[other]\njsrv_srv_domain=u\ndisable_cert=true\n",
       [](DomainState& s) { s.vecTcp = {"t"}; },
       {}},
      // An empty section name is a section too: its keys are not the unnamed section's.
      {"keys under an empty section header",
       "update_srv_domain=a\n[]\nhttps_enable=false\njsrv_srv_domain=t\n",
       [](DomainState& s) { s.vecHttp = {"a"}; },
       {}},
      {"empty section header with spaces",
       "[ \t]\nhttps_enable=false\nupdate_srv_domain=x\n",
       none,
       {}},
      {"empty section header over two lines",
       "update_srv_domain=a\n[\n]\ndisable_cert=true\n",
       [](DomainState& s) { s.vecHttp = {"a"}; },
       {}},
      {"empty section header after a named one",
       "[net]\nupdate_srv_domain=x\n[]\nhttps_enable=false\nsock5_proxy_port=1\n",
       none,
       {}},
      {"indented section header",
       "update_srv_domain=a\n  [net]\nhttps_enable=false\n",
       [](DomainState& s) { s.vecHttp = {"a"}; },
       {}},
      {"empty section header behind a byte order mark",
       "\xEF\xBB\xBF[]\nhttps_enable=false\n",
       none,
       {}},
      // A "[" line that is no header still ends the unnamed section.
      {"unclosed section header",
       "update_srv_domain=a\n[net\nhttps_enable=false\n",
       [](DomainState& s) { s.vecHttp = {"a"}; },
       {}},
      {"brackets inside a value",
       "update_srv_domain=[a]\nhttps_enable=false\n",
       [](DomainState& s) {
         s.vecHttp = {"[a]"};
         s.bEnableHttps = false;
       },
       {}},

      // Text forms.
      {"CRLF line ends",
       "https_enable=false\r\nupdate_srv_domain=a|b\r\nsock5_proxy_port=8080\r\n",
       [](DomainState& s) {
         s.bEnableHttps = false;
         s.vecHttp = {"a", "b"};
         s.nProxyPort = 8080;
       },
       {}},
      {"UTF-8 BOM",
       "\xEF\xBB\xBFupdate_srv_domain=a\nhttps_enable=false\n",
       [](DomainState& s) {
         s.vecHttp = {"a"};
         s.bEnableHttps = false;
       },
       {}},
      {"keys in upper case",
       "HTTPS_ENABLE=FALSE\nUpdate_Srv_Domain=Srv.A|srv.b\nSOCK5_PROXY_HOST=Px\n",
       [](DomainState& s) {
         s.bEnableHttps = false;
         s.vecHttp = {"Srv.A", "srv.b"};
         s.strProxyHost = "Px";
       },
       {}},
      {"duplicate keys: the last counts",
       "update_srv_domain=a\nupdate_srv_domain=b|c\nhttps_enable=false\nhttps_enable=true\n",
       [](DomainState& s) {
         s.vecHttp = {"b", "c"};
       },
       {}},
      {"key without a value", "https_enable\nupdate_srv_domain\n", none, {}},
      {"empty values",
       "https_enable=\nupdate_srv_domain=\nsock5_proxy_host=\nsock5_proxy_port=\n",
       none,
       {}},

      // Pieces keep their inner spaces (the reader trims only around the value); empty pieces
      // are dropped, so no entry is ever empty.
      {"values with spaces",
       "update_srv_domain =  a b | c  \nsock5_proxy_host = my proxy \n",
       [](DomainState& s) {
         s.vecHttp = {"a b ", " c"};
         s.strProxyHost = "my proxy";
       },
       {}},
      {"stray bars",
       "update_srv_domain=|a||b|\njsrv_srv_domain=|||\n",
       [](DomainState& s) {
         s.vecHttp = {"a", "b"};
       },
       {}},
      {"stray bars leave a list empty for the modify switch",
       "disable_modify_domain=true\njsrv_srv_domain=||\nupdate_srv_domain=h\n",
       [](DomainState& s) { s.vecHttp = {"h"}; },
       {}},

      // Values the reader cannot interpret take the defaults.
      {"unreadable values",
       "https_enable=maybe\ndisable_cert=perhaps\nsock5_proxy_port=10 80\n",
       none,
       {}},
      {"hexadecimal port",
       "sock5_proxy_port=0x438\n",
       [](DomainState& s) { s.nProxyPort = 1080; },
       {}},
      {"largest port",
       "sock5_proxy_port=2147483647\n",
       [](DomainState& s) { s.nProxyPort = 2147483647; },
       {}},
      {"port beyond 32 bits", "sock5_proxy_port=4294968376\n", none, {}},
      {"port zero", "sock5_proxy_port=0\n", none, {}},
      {"negative port", "sock5_proxy_port=-5\n", none, {}},

      // The fleet settings: off when absent, logged when set, like a switch any other value is
      // the default.
      {"fleet settings",
       "remember_server_seconds=60\noutage_wait_seconds=0x1e\n",
       [](DomainState& s) {
         s.nRememberServerSeconds = 60;
         s.nOutageWaitSeconds = 30;
       },
       {{4, "remember server seconds is 60"}, {4, "outage wait seconds is 30"}}},
      {"fleet settings at their bound",
       "REMEMBER_SERVER_SECONDS=86400\nOutage_Wait_Seconds=86400\n",
       [](DomainState& s) { s.nRememberServerSeconds = s.nOutageWaitSeconds = 86400; },
       {{4, "remember server seconds is 86400"}, {4, "outage wait seconds is 86400"}}},
      {"fleet settings zero", "remember_server_seconds=0\noutage_wait_seconds=0\n", none, {}},
      {"fleet settings out of range or unreadable",
       "remember_server_seconds=86401\noutage_wait_seconds=-5\n",
       none,
       {}},
      {"fleet settings with units",
       "remember_server_seconds=60s\noutage_wait_seconds=1m\n",
       none,
       {}},
      {"fleet settings under a section",
       "[fleet]\nremember_server_seconds=60\noutage_wait_seconds=30\n",
       none,
       {}},

      // Not an INI text at all.
      {"binary garbage",
       [] {
         std::string bytes;
         for (int round = 0; round < 64; ++round)
           for (int b = 1; b < 256; ++b) bytes.push_back(static_cast<char>(b));
         return bytes;
       }(),
       none,
       {}},
      {"a NUL byte ends the text",
       std::string("update_srv_domain=a\n\0https_enable=false\n", 41),
       [](DomainState& s) { s.vecHttp = {"a"}; },
       {}},
      {"exactly at the size bound", atBound, [](DomainState& s) { s.vecHttp = {"big"}; }, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Peer::Make();
    DomainState expected = Peer::State(*config);
    c.expect(expected);
    expected.nLastModifiedTime = kTime;
    const std::string path = WriteCfg(c.text);

    nivextest::LogCapture log;
    EXPECT_TRUE(config->ParseConfig(path));
    EXPECT_EQ(Peer::State(*config), expected);
    EXPECT_EQ(DomainLines(log), c.logs);
  }
}

TEST_F(DomainCfgParse, FileThatCannotBeReadChangesNothing) {
  struct Case {
    const char* name;
    std::string path;
    bool bLogged;  // "readConfig NetWorkConfigFilePath Fail" expected
  };
  const std::vector<Case> cases = {
      {"empty path", "", false},
      {"missing file", m_dir.File("none.ini"), false},
      {"directory", m_dir.Path(), false},
      // A regular file whose read fails for every user, root included.
      {"unreadable", "/proc/self/mem", true},
      {"one byte over the bound", WriteSparse("over.ini", kBound + 1), true},
      {"huge", WriteSparse("huge.ini", off_t(4) << 30), true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Peer::Make();
    const std::string good = WriteCfg(
        "https_enable=false\ndisable_cert=true\nupdate_srv_domain=h\nsock5_proxy_port=9\n");
    ASSERT_TRUE(config->ParseConfig(good));
    const DomainState before = Peer::State(*config);

    nivextest::LogCapture log;
    EXPECT_FALSE(config->ParseConfig(c.path));
    EXPECT_EQ(Peer::State(*config), before);
    const LogLines lines = DomainLines(log);
    if (c.bLogged) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], std::make_pair(2, std::string(kLoadFail)));
      // A second line names the file and the cause.
      EXPECT_EQ(lines[1].first, 3);
      EXPECT_EQ(lines[1].second.rfind("domaincfg " + c.path + " not loaded: ", 0), 0u)
          << lines[1].second;
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // The time of the last good parse stays, so the good file is not taken as changed.
    EXPECT_FALSE(config->CheckDomaincfg(good));
  }
}

TEST_F(DomainCfgParse, SwitchesReturnToDefaultsWhileListsAndProxyStay) {
  const std::string first =
      "https_enable=false\ndisable_default_domain=true\ndisable_redirect=true\n"
      "disable_cert=true\njsrv_srv_domain=t1\nupdate_srv_domain=h1\nsock5_proxy_host=p\n"
      "sock5_proxy_port=1080\nremember_server_seconds=60\noutage_wait_seconds=30\n";
  // Second files that name no switch and give nothing for the lists and the proxy.
  const char* const seconds[] = {
      "",
      "sock5_proxy_host=\nsock5_proxy_port=0\n",
      "sock5_proxy_port=-1\njsrv_srv_domain=|\nupdate_srv_domain=\n",
      "[later]\nhttps_enable=false\ndisable_cert=true\nsock5_proxy_host=q\n",
  };
  for (const char* second : seconds) {
    SCOPED_TRACE(second);
    auto config = Peer::Make();
    ASSERT_TRUE(config->ParseConfig(WriteCfg(first)));
    DomainState expected = Peer::State(*config);
    ASSERT_TRUE(expected.bDisableCert && expected.bDisableRedirect);
    ASSERT_EQ(expected.nRememberServerSeconds, 60u);
    ASSERT_EQ(expected.nOutageWaitSeconds, 30u);

    ASSERT_TRUE(config->ParseConfig(WriteCfg(second, kTime + 10)));
    expected.bEnableHttps = true;
    expected.bDisableDefaultDomain = expected.bDisableRedirect = expected.bDisableCert = false;
    expected.nRememberServerSeconds = expected.nOutageWaitSeconds = 0;
    expected.nLastModifiedTime = kTime + 10;
    EXPECT_EQ(Peer::State(*config), expected);
    EXPECT_EQ(expected.vecTcp, StringList{"t1"});
    EXPECT_EQ(expected.strProxyHost, "p");
    EXPECT_EQ(expected.nProxyPort, 1080);
  }
}

TEST_F(DomainCfgParse, ListsMergeAcrossParses) {
  auto config = Peer::Make();
  ASSERT_TRUE(config->ParseConfig(WriteCfg("update_srv_domain=a|b\n")));
  // New domains go in front; those already held are skipped.
  ASSERT_TRUE(config->ParseConfig(WriteCfg("update_srv_domain=c|a\ndisable_default_domain=1\n")));
  std::vector<std::string> out;
  EXPECT_TRUE(config->GetHttpSrvDomain(out, true));
  EXPECT_EQ(out, (StringList{"c", "a", "b"}));

  ASSERT_TRUE(config->ParseConfig(WriteCfg("update_srv_domain=c\n")));
  StringList expected{"c", "a", "b"};
  const StringList builtIn = BuiltInHttpHosts();
  expected.insert(expected.end(), builtIn.begin(), builtIn.end());
  EXPECT_TRUE(config->GetHttpSrvDomain(out, true));
  EXPECT_EQ(out, expected);
}

TEST_F(DomainCfgParse, ModifySwitchLocksListsFromTheNextParse) {
  auto config = Peer::Make();
  ASSERT_TRUE(config->ParseConfig(
      WriteCfg("disable_modify_domain=true\njsrv_srv_domain=t1\nupdate_srv_domain=h1\n")));
  EXPECT_TRUE(config->IsDisableModifyDomain());

  // The setters are refused as well.
  {
    nivextest::LogCapture log;
    EXPECT_FALSE(config->SetHttpSrvDomain({"z"}, SET_DOMAIN_APPEND));
    EXPECT_EQ(DomainLines(log), (LogLines{{3, kRefusal}}));
  }

  // The switch is gone from the file, but the lists are judged by the switch as it stood
  // before this parse: both are refused, and the parse still succeeds.
  const std::string unlocked = "jsrv_srv_domain=t2\nupdate_srv_domain=h2\n";
  {
    nivextest::LogCapture log;
    EXPECT_TRUE(config->ParseConfig(WriteCfg(unlocked, kTime + 1)));
    EXPECT_EQ(DomainLines(log), (LogLines{{3, kRefusal}, {3, kRefusal}}));
  }
  DomainState s = Peer::State(*config);
  EXPECT_EQ(s.vecTcp, StringList{"t1"});
  EXPECT_EQ(s.vecHttp, StringList{"h1"});
  EXPECT_FALSE(s.bDisableModifyDomain);

  // Now unlocked, the same file merges.
  ASSERT_TRUE(config->ParseConfig(WriteCfg(unlocked, kTime + 2)));
  s = Peer::State(*config);
  EXPECT_EQ(s.vecTcp, (StringList{"t2", "t1"}));
  EXPECT_EQ(s.vecHttp, (StringList{"h2", "h1"}));
}

TEST_F(DomainCfgParse, BothDisableSwitchesClearDefaultsOnEveryParse) {
  auto config = Peer::Make();
  auto file = [](const std::string& tcp, const std::string& http) {
    return "disable_default_domain=true\ndisable_modify_domain=true\njsrv_srv_domain=" + tcp +
           "\nupdate_srv_domain=" + http + "\n";
  };

  ASSERT_TRUE(config->ParseConfig(WriteCfg(file("t1|t2", "h1"))));
  std::vector<std::string> out;
  EXPECT_TRUE(config->GetTcpSrvDomain(out, true));
  EXPECT_EQ(out, (StringList{"t1", "t2"}));

  // Defaults given again are cleared again by the next parse; the configured lists, no longer
  // empty, are refused and keep their domains.
  config->SetDefaultSrvDomain({"dt"}, {"dh"});
  nivextest::LogCapture log;
  ASSERT_TRUE(config->ParseConfig(WriteCfg(file("t3", "h3"), kTime + 5)));
  EXPECT_EQ(DomainLines(log), (LogLines{{4, kClearDefaults}, {3, kRefusal}, {3, kRefusal}}));
  const DomainState s = Peer::State(*config);
  EXPECT_TRUE(s.vecDefaultTcp.empty());
  EXPECT_TRUE(s.vecDefaultHttp.empty());
  EXPECT_EQ(s.vecTcp, (StringList{"t1", "t2"}));
  EXPECT_EQ(s.vecHttp, StringList{"h1"});
  EXPECT_TRUE(config->GetHttpSrvDomain(out, true));
  EXPECT_EQ(out, StringList{"h1"});
}

TEST_F(DomainCfgParse, CheckParsesOnlyAChangedFile) {
  auto config = Peer::Make();
  const std::string path = m_dir.File("domaincfg.ini");
  auto announced = [](time_t t) {
    return LogLines{{4, "domaincfg is modify, time is " + std::to_string(t)}};
  };

  // No file and nothing parsed yet: both times are 0.
  {
    nivextest::LogCapture log;
    EXPECT_FALSE(config->CheckDomaincfg(path));
    EXPECT_TRUE(DomainLines(log).empty());
  }

  WriteCfg("update_srv_domain=a\n", kTime);
  ASSERT_TRUE(config->ParseConfig(path));
  struct Step {
    const char* name;
    const char* text;  // nullptr: leave the content, only set the time
    time_t mtime;
    bool bResult;
    LogLines logs;
    StringList http;  // the configured HTTP list afterwards
  };
  const std::vector<Step> steps = {
      {"unchanged", nullptr, kTime, false, {}, {"a"}},
      {"touched", nullptr, kTime + 60, true, announced(kTime + 60), {"a"}},
      {"unchanged after the touch", nullptr, kTime + 60, false, {}, {"a"}},
      {"rewritten",
       "update_srv_domain=b\nhttps_enable=false\n",
       kTime + 120,
       true,
       announced(kTime + 120),
       {"b", "a"}},
      // An earlier time is a change as well.
      {"older time", nullptr, kTime - 3600, true, announced(kTime - 3600), {"b", "a"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.text) {
      WriteCfg(step.text, step.mtime);
    } else {
      ASSERT_TRUE(SetFileTime(path, step.mtime));
    }
    nivextest::LogCapture log;
    EXPECT_EQ(config->CheckDomaincfg(path), step.bResult);
    EXPECT_EQ(DomainLines(log), step.logs);
    std::vector<std::string> out;
    config->GetHttpSrvDomain(out, false);
    EXPECT_EQ(out, step.http);
  }
  EXPECT_FALSE(config->IsEnableHttps());

  // A file that cannot be parsed is announced and tried again at every check.
  ASSERT_EQ(truncate(path.c_str(), kBound + 1), 0);
  ASSERT_TRUE(SetFileTime(path, kTime + 180));
  for (int attempt = 0; attempt < 2; ++attempt) {
    nivextest::LogCapture log;
    EXPECT_FALSE(config->CheckDomaincfg(path));
    const LogLines lines = DomainLines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], announced(kTime + 180)[0]);
    EXPECT_EQ(lines[1], std::make_pair(2, std::string(kLoadFail)));
  }
  // Mended with the same time, it is taken at the next check.
  WriteCfg("update_srv_domain=c\n", kTime + 180);
  EXPECT_TRUE(config->CheckDomaincfg(path));
  EXPECT_FALSE(config->CheckDomaincfg(path));

  // A removed file has time 0: announced at each check, never parsed.
  ASSERT_EQ(unlink(path.c_str()), 0);
  nivextest::LogCapture log;
  EXPECT_FALSE(config->CheckDomaincfg(path));
  EXPECT_EQ(DomainLines(log), announced(0));
  std::vector<std::string> out;
  config->GetHttpSrvDomain(out, false);
  EXPECT_EQ(out, (StringList{"c", "b", "a"}));
}

// Readers of the store on several threads while domaincfg.ini is rewritten and parsed again,
// with one more thread checking the file as the HTTP work does before its requests. Run it
// under ThreadSanitizer too (a build configured with -DNIVEX_SANITIZE=thread).
constexpr int kGenerations = 120;
constexpr int kHttpPerGeneration = 4;
constexpr int kTcpPerGeneration = 3;
constexpr int kReaders = 3;

std::string Domain(char kind, int generation, int index) {
  return std::string(1, kind) + std::to_string(generation) + "-" + std::to_string(index);
}

// Generation g of the file names fresh domains; every parse prepends them, so after parsing
// generations 1..g the configured list is the blocks g, g-1, ..., 1.
StringList ConfiguredAfter(char kind, int per, int generation) {
  StringList list;
  for (int g = generation; g >= 1; --g)
    for (int i = 0; i < per; ++i) list.push_back(Domain(kind, g, i));
  return list;
}

std::string FileOf(int generation) {
  std::string http, tcp;
  for (int i = 0; i < kHttpPerGeneration; ++i) http += (i ? "|" : "") + Domain('h', generation, i);
  for (int i = 0; i < kTcpPerGeneration; ++i) tcp += (i ? "|" : "") + Domain('t', generation, i);
  return "update_srv_domain=" + http + "\njsrv_srv_domain=" + tcp +
         "\nhttps_enable=" + (generation % 2 ? "false" : "true") +
         "\nsock5_proxy_port=" + std::to_string(1000 + generation) + "\n";
}

// The generation whose parse the list shows, or -1 when the list is not one a whole parse can
// leave (a torn list).
int GenerationOf(const StringList& list, char kind, int per, const StringList& defaults) {
  if (list.size() < defaults.size()) return -1;
  const size_t configured = list.size() - defaults.size();
  if (!std::equal(defaults.begin(), defaults.end(), list.begin() + configured)) return -1;
  if (configured % per != 0) return -1;
  const int generation = static_cast<int>(configured / per);
  const StringList expected = ConfiguredAfter(kind, per, generation);
  return std::equal(expected.begin(), expected.end(), list.begin()) ? generation : -1;
}

TEST(DomainCfgConcurrency, ReadersNeverSeeATornList) {
  nivextest::TempDir dir;
  const std::string path = dir.File("domaincfg.ini");
  auto config = Peer::Make();
  const StringList httpDefaults = BuiltInHttpHosts();
  const StringList tcpDefaults = BuiltInTcpHosts();

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> backwards{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      int lastHttp = 0;
      int lastTcp = 0;
      bool withDefault = (r % 2) == 0;
      do {
        StringList http, tcp;
        config->GetHttpSrvDomain(http, withDefault);
        config->GetTcpSrvDomain(tcp, withDefault);
        const int h =
            GenerationOf(http, 'h', kHttpPerGeneration, withDefault ? httpDefaults : StringList{});
        const int t =
            GenerationOf(tcp, 't', kTcpPerGeneration, withDefault ? tcpDefaults : StringList{});
        if (h < 0 || t < 0) ++torn;
        // The TCP list is read after the HTTP list, so it can only be as new or newer.
        if (h < lastHttp || t < lastTcp || (h >= 0 && t >= 0 && t < h)) ++backwards;
        lastHttp = h;
        lastTcp = t;
        // The switches and the proxy are read as well, for the race detector.
        config->IsEnableHttps();
        config->GetSock5ProxyPort();
        config->GetSock5ProxyHost();
        withDefault = !withDefault;
        ++reads;
      } while (!done.load());
    });
  }
  // Checks from another thread may parse the same file at the same time as the writer's.
  threads.emplace_back([&] {
    do {
      config->CheckDomaincfg(path);
    } while (!done.load());
  });

  // Failures inside the loop end it, so that the threads are always joined.
  int applied = 0;
  for (int g = 1; g <= kGenerations; ++g) {
    if (!vek::CFileUtil::WriteNewFile(path, FileOf(g), false) || !SetFileTime(path, kTime + g)) {
      ADD_FAILURE() << "cannot write generation " << g;
      break;
    }
    // Whichever thread parsed it, generation g is applied once a check has seen its time.
    config->CheckDomaincfg(path);
    StringList http;
    config->GetHttpSrvDomain(http, false);
    applied = GenerationOf(http, 'h', kHttpPerGeneration, {});
    if (applied != g) {
      ADD_FAILURE() << "generation " << g << " not applied, the list shows " << applied;
      break;
    }
  }
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(applied, kGenerations);

  // A parse of an older generation that finished last sets the older switches and time again;
  // the next check sees the newer time and mends it.
  config->CheckDomaincfg(path);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GE(reads.load(), kReaders);
  const DomainState s = Peer::State(*config);
  EXPECT_EQ(s.vecHttp, ConfiguredAfter('h', kHttpPerGeneration, kGenerations));
  EXPECT_EQ(s.vecTcp, ConfiguredAfter('t', kTcpPerGeneration, kGenerations));
  EXPECT_EQ(s.nProxyPort, 1000 + kGenerations);
  EXPECT_EQ(s.bEnableHttps, kGenerations % 2 == 0);
  EXPECT_EQ(s.nLastModifiedTime, kTime + kGenerations);
}

}  // namespace
