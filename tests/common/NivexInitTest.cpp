// Starting and stopping the library: which singletons exist, their counts, the root, and the
// domain configuration that outlives a stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GlobalDomainConfig.h"
#include "NivexInit.h"
#include "NivexPathInfo.h"
#include "Singleton.h"
#include "http/HttpWork.h"
#include "support/TempDir.h"

namespace {

using Paths = CSingleton<vek::CNivexPathInfo>;
using Work = CSingleton<CHttpWork>;
using Engine = CSingleton<vek::CHttpUtil>;

void ExpectStopped() {
  EXPECT_EQ(Paths::m_pInstance, nullptr);
  EXPECT_EQ(Paths::m_nRef, 0);
  EXPECT_EQ(Work::m_pInstance, nullptr);
  EXPECT_EQ(Work::m_nRef, 0);
  EXPECT_EQ(Engine::m_pInstance, nullptr);
  EXPECT_EQ(Engine::m_nRef, 0);
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { vek::UninitNivexCommon(); }
  void TearDown() override { vek::UninitNivexCommon(); }
  nivextest::TempDir m_root;
};

TEST_F(LifecycleTest, StopWithoutStartDoesNothing) {
  ExpectStopped();
  vek::UninitNivexCommon();
  ExpectStopped();
}

TEST_F(LifecycleTest, TwoStartsAndOneStop) {
  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  vek::CNivexPathInfo* paths = Paths::m_pInstance;
  CHttpWork* work = Work::m_pInstance;
  ASSERT_NE(paths, nullptr);
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(static_cast<IHttpInterface*>(work), GetHttpInstance());
  EXPECT_EQ(Paths::m_nRef, 1);
  EXPECT_EQ(Work::m_nRef, 1);
  EXPECT_EQ(Engine::m_nRef, 1);

  // The second start reuses both without counting.
  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  EXPECT_EQ(Paths::m_pInstance, paths);
  EXPECT_EQ(Work::m_pInstance, work);
  EXPECT_EQ(Paths::m_nRef, 1);
  EXPECT_EQ(Work::m_nRef, 1);
  EXPECT_EQ(Engine::m_nRef, 1);

  vek::UninitNivexCommon();
  ExpectStopped();
}

TEST_F(LifecycleTest, StartReusesAnHttpServiceBuiltBefore) {
  IHttpInterface* early = GetHttpInstance();
  ASSERT_NE(early, nullptr);
  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  EXPECT_EQ(GetHttpInstance(), early);
  EXPECT_EQ(Work::m_nRef, 1);
  vek::UninitNivexCommon();
  ExpectStopped();
}

TEST_F(LifecycleTest, RootComesFromTheCallerOrTheDistribution) {
  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  EXPECT_EQ(Paths::m_pInstance->GetGlobalCfgPath(), m_root.Path() + "/globalcfg");

  // A new root replaces the old one; an empty one keeps it.
  nivextest::TempDir other;
  ASSERT_TRUE(vek::InitNivexCommon(other.Path()));
  EXPECT_EQ(Paths::m_pInstance->GetNivexClientPath(), other.Path() + "/nivex_client");
  ASSERT_TRUE(vek::InitNivexCommon(""));
  EXPECT_EQ(Paths::m_pInstance->GetNivexRootPath(), other.Path());

  // A start after a stop with an empty root finds it from the distribution.
  vek::UninitNivexCommon();
  ASSERT_TRUE(vek::InitNivexCommon(""));
  const std::string root = Paths::m_pInstance->GetNivexRootPath();
  EXPECT_TRUE(root == "/var/opt/nivex" || root == "/usr/local/nivex") << root;
}

TEST_F(LifecycleTest, StartAfterStopKeepsTheDomainConfiguration) {
  CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  ASSERT_TRUE(config->SetHttpSrvDomain({"127.0.0.1:7001"}, SET_DOMAIN_REPLACE));
  config->SetSock5ProxyPort(1234);
  vek::UninitNivexCommon();
  ExpectStopped();

  // The domain configuration is no singleton of the start: it keeps what the setters left,
  // and the new start parses its domaincfg.ini over it.
  nivextest::TempDir second;
  second.Write("globalcfg/domaincfg.ini", "update_srv_domain=127.0.0.1:7002\n");
  ASSERT_TRUE(vek::InitNivexCommon(second.Path()));
  EXPECT_EQ(CGlobalDomainConfig::GetInstance(), config);
  std::vector<std::string> domains;
  ASSERT_TRUE(config->GetHttpSrvDomain(domains, false));
  EXPECT_EQ(domains, (std::vector<std::string>{"127.0.0.1:7002", "127.0.0.1:7001"}));
  EXPECT_EQ(config->GetSock5ProxyPort(), 1234);
  EXPECT_EQ(Paths::m_nRef, 1);
  EXPECT_EQ(Work::m_nRef, 1);
  EXPECT_EQ(Paths::m_pInstance->GetGlobalCfgPath(), second.Path() + "/globalcfg");

  config->SetSock5ProxyPort(-1);
}

}  // namespace
