// The process-wide store. In a binary of its own, so that it is fresh when the test starts.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DomainTestSupport.h"
#include "support/TempDir.h"

namespace {

// Races several threads for the first GetInstance call, checks that the store starts with the
// built-in lists, then parses a file and reads the result back through GetInstance. The order
// matters: the parse changes the process-wide store, which cannot be reset, so the default checks
// must come first.
TEST(GlobalDomainSingleton, OneInstanceWithTheDefaultsThatAParseChanges) {
  // Threads that race for the first call all get the same instance.
  constexpr int kThreads = 8;
  std::vector<CGlobalDomainConfig*> seen(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own, already allocated element, and the joins come before the
      // reads, so no lock is needed.
      seen[i] = CGlobalDomainConfig::GetInstance();
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  // A set drops duplicates, so eight equal pointers leave one element; a second instance or a
  // leftover nullptr would add another.
  EXPECT_EQ(std::set<CGlobalDomainConfig*>(seen.begin(), seen.end()),
            std::set<CGlobalDomainConfig*>{config});

  std::vector<std::string> out;
  EXPECT_TRUE(config->GetHttpSrvDomain(out, true));
  EXPECT_EQ(out, BuiltInHttpHosts());
  EXPECT_TRUE(config->GetTcpSrvDomain(out, true));
  EXPECT_EQ(out, BuiltInTcpHosts());

  nivextest::TempDir dir;
  const std::string path = dir.Write("domaincfg.ini", "update_srv_domain=srvA|srvB\n");
  ASSERT_TRUE(SetFileTime(path, 1700000000));
  EXPECT_TRUE(config->ParseConfig(path));
  // Configured hosts come first, then the defaults: srvA, srvB, then the built-in HTTP list.
  StringList expected{"srvA", "srvB"};
  const StringList builtIn = BuiltInHttpHosts();
  expected.insert(expected.end(), builtIn.begin(), builtIn.end());
  EXPECT_TRUE(CGlobalDomainConfig::GetInstance()->GetHttpSrvDomain(out, true));
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(config->CheckDomaincfg(path));
}

}  // namespace
