// Readers of the store on several threads while domaincfg.ini is rewritten and parsed again,
// with one more thread checking the file as the HTTP work does before its requests. Run it
// under ThreadSanitizer too (a build configured with -DNIVEX_SANITIZE=thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DomainTestSupport.h"
#include "support/TempDir.h"
#include "vek/FileUtil.h"

namespace {

using Peer = CGlobalDomainConfigTestPeer;

constexpr int kGenerations = 120;
constexpr int kHttpPerGeneration = 4;
constexpr int kTcpPerGeneration = 3;
constexpr int kReaders = 3;
constexpr time_t kTime = 1700000000;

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
