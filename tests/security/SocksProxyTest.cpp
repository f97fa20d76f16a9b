// With a SOCKS5 proxy configured, the target's host name goes to the proxy as a name and is
// never resolved on this host. An in-process SOCKS5 recorder on loopback notes what it was asked
// for and tunnels every request to the test's server; the process's own name lookups are
// watched too (getaddrinfo is interposed by this test binary), and a lookup of the target's
// name fails the test. The names are under ".invalid", so a lookup could never succeed anyway:
// a completed transfer alone shows that the proxy resolved nothing but what it was told.
#include <dlfcn.h>
#include <netdb.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoopbackListener.h"
#include "SecuritySupport.h"
#include "rig/HttpTestServer.h"

namespace {

std::mutex g_lookupLock;
std::vector<std::string> g_lookups;  // guarded by g_lookupLock

}  // namespace

// Every name lookup of the process (libcurl's resolver threads included) passes here first. The
// tree builds with hidden visibility; the interposer must be visible for the dynamic linker to
// bind the shared libraries' calls to it.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node,
                                                                  const char* service,
                                                                  const struct addrinfo* hints,
                                                                  struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr) {
    std::lock_guard<std::mutex> guard(g_lookupLock);
    g_lookups.push_back(node);
  }
  return real != nullptr ? real(node, service, hints, res) : EAI_FAIL;
}

namespace nivextest {
namespace {

std::vector<std::string> Lookups() {
  std::lock_guard<std::mutex> guard(g_lookupLock);
  return g_lookups;
}

class SocksProxyTest : public SecurityTest {
 protected:
  void TearDown() override {
    CGlobalDomainConfig::GetInstance()->SetSock5ProxyPort(-1);
    SecurityTest::TearDown();
  }
};

TEST_F(SocksProxyTest, TargetHostReachesTheProxyAsANameAndIsNeverResolvedHere) {
  CHttpTestServer server;
  ASSERT_TRUE(server.IsRunning());
  server.AddFileWithMd5("/pkg/a.bin", "content through the proxy");
  CSocks5Recorder proxy(server.Port());
  ASSERT_GT(proxy.Port(), 0);

  // Control: the lookup watch sees lookups at all.
  addrinfo* got = nullptr;
  if (getaddrinfo("localhost", nullptr, nullptr, &got) == 0) freeaddrinfo(got);
  ASSERT_FALSE(Lookups().empty());

  CGlobalDomainConfigTestPeer::Reset({"files.nivex.invalid:8080"});
  CGlobalDomainConfig* cfg = CGlobalDomainConfig::GetInstance();
  cfg->SetSock5ProxyHost("127.0.0.1");
  cfg->SetSock5ProxyPort(proxy.Port());
  m_pWork->DisableCheckDomaincfg();

  // Over the server list (the name comes from the list), with the MD5 companion file.
  std::string out;
  EXPECT_TRUE(
      m_pWork->DownLoadBuffer("http://caller.invalid/pkg/a.bin", out, 5000, true, true, false));
  EXPECT_EQ(out, "content through the proxy");
  // On the URL's own host.
  EXPECT_TRUE(m_pWork->DownLoadFile("http://direct.nivex.invalid/pkg/a.bin", m_files.File("a.bin"),
                                    5000, false, false, false));
  EXPECT_EQ(TempDir::Read(m_files.File("a.bin")), "content through the proxy");
  // A POST too.
  server.OnPost("/pkg/post", [](const RecordedRequest& r) {
    RigResponse answer;
    answer.strBody = "got " + r.strBody;
    return answer;
  });
  EXPECT_TRUE(
      m_pWork->PostBuffer("http://post.nivex.invalid/pkg/post", "x", out, 5000, false, false));
  EXPECT_EQ(out, "got x");

  std::set<std::string> asked;
  for (const Socks5Request& r : proxy.Requests()) {
    EXPECT_EQ(r.nAddressType, 3) << "the proxy was given an address for " << r.strHost;
    asked.insert(r.strHost + ":" + std::to_string(r.nPort));
  }
  EXPECT_TRUE(asked.count("files.nivex.invalid:8080")) << "server domain not asked by name";
  EXPECT_TRUE(asked.count("direct.nivex.invalid:80"));
  EXPECT_TRUE(asked.count("post.nivex.invalid:80"));
  for (const std::string& name : Lookups()) {
    EXPECT_EQ(name.find("nivex.invalid"), std::string::npos) << "resolved here: " << name;
  }
  // The requests arrived with the target's name as their Host.
  ASSERT_FALSE(server.RequestsTo("/pkg/a.bin").empty());
  EXPECT_EQ(server.RequestsTo("/pkg/a.bin")[0].Header("Host"), "files.nivex.invalid:8080");
}

}  // namespace
}  // namespace nivextest
