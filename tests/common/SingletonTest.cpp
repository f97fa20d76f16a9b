// The singleton statics are shared data of the process: a module loaded at run time sees the
// library's engine and HTTP service and their counts, and the library sees what that module
// does with them. Built against the public interface and the real libnivexCommon.so only.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "nivexCommon.h"
#include "support/TempDir.h"

namespace {

class SharedSingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vek::UninitNivexCommon();
    m_pProbe = dlopen(NIVEX_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_pProbe, nullptr) << dlerror();
    ASSERT_TRUE(Load("ProbeEngineInstance", m_pEngineInstance));
    ASSERT_TRUE(Load("ProbeEngineRef", m_pEngineRef));
    ASSERT_TRUE(Load("ProbeEngineRefAddress", m_pEngineRefAddress));
    ASSERT_TRUE(Load("ProbeHttpWorkInstance", m_pHttpWorkInstance));
    ASSERT_TRUE(Load("ProbeHttpWorkRef", m_pHttpWorkRef));
    ASSERT_TRUE(Load("ProbeGetHttpInstance", m_pGetHttpInstance));
    ASSERT_TRUE(Load("ProbeHoldEngine", m_pHoldEngine));
    ASSERT_TRUE(Load("ProbeReleaseEngine", m_pReleaseEngine));
  }
  void TearDown() override {
    vek::UninitNivexCommon();
    if (m_pProbe != nullptr) dlclose(m_pProbe);
  }

  template <class F>
  bool Load(const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(m_pProbe, name));
    return function != nullptr;
  }

  nivextest::TempDir m_root;
  void* m_pProbe = nullptr;
  void* (*m_pEngineInstance)() = nullptr;
  int32_t (*m_pEngineRef)() = nullptr;
  const void* (*m_pEngineRefAddress)() = nullptr;
  void* (*m_pHttpWorkInstance)() = nullptr;
  int32_t (*m_pHttpWorkRef)() = nullptr;
  IHttpInterface* (*m_pGetHttpInstance)() = nullptr;
  void (*m_pHoldEngine)() = nullptr;
  void (*m_pReleaseEngine)() = nullptr;
};

TEST_F(SharedSingletonTest, OneCopyOfTheStaticsInTheProcess) {
  // The library exports the statics (a module built against the header links to them)...
  void* library = dlopen("libnivexCommon.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* symbol :
       {"_ZN10CSingletonIN3vek9CHttpUtilEE11m_pInstanceE",
        "_ZN10CSingletonIN3vek9CHttpUtilEE6m_nRefE", "_ZN10CSingletonI9CHttpWorkE11m_pInstanceE",
        "_ZN10CSingletonI9CHttpWorkE6m_nRefE",
        "_ZN10CSingletonIN3vek14CNivexPathInfoEE11m_pInstanceE",
        "_ZN10CSingletonIN3vek14CNivexPathInfoEE6m_nRefE"}) {
    EXPECT_NE(dlsym(library, symbol), nullptr) << symbol;
  }
  dlclose(library);
  // ...and every module reaches the same one (where it lives, in the library or copied into the
  // program by the linker, is the dynamic linker's business).
  EXPECT_EQ(m_pEngineRefAddress(), static_cast<const void*>(&CSingleton<vek::CHttpUtil>::m_nRef));
}

TEST_F(SharedSingletonTest, ModuleSeesTheLibrarysObjectsAndCounts) {
  EXPECT_EQ(m_pEngineInstance(), nullptr);
  EXPECT_EQ(m_pHttpWorkInstance(), nullptr);

  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  IHttpInterface* http = GetHttpInstance();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(m_pGetHttpInstance(), http);
  EXPECT_NE(m_pHttpWorkInstance(), nullptr);
  EXPECT_EQ(m_pHttpWorkInstance(), static_cast<void*>(CSingleton<CHttpWork>::m_pInstance));
  EXPECT_EQ(m_pHttpWorkRef(), 1);
  EXPECT_NE(m_pEngineInstance(), nullptr);
  EXPECT_EQ(m_pEngineRef(), 1);

  vek::UninitNivexCommon();
  EXPECT_EQ(m_pHttpWorkInstance(), nullptr);
  EXPECT_EQ(m_pHttpWorkRef(), 0);
  EXPECT_EQ(m_pEngineInstance(), nullptr);
  EXPECT_EQ(m_pEngineRef(), 0);
}

TEST_F(SharedSingletonTest, LibrarySharesTheEngineOfAnotherModule) {
  // The other module holds the engine first; the library's HTTP service joins it instead of
  // building its own, and leaves it alive when it goes.
  m_pHoldEngine();
  void* engine = m_pEngineInstance();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(m_pEngineRef(), 1);

  ASSERT_TRUE(vek::InitNivexCommon(m_root.Path()));
  EXPECT_EQ(m_pEngineInstance(), engine);
  EXPECT_EQ(m_pEngineRef(), 2);
  EXPECT_EQ(static_cast<void*>(CSingleton<vek::CHttpUtil>::m_pInstance), engine);

  vek::UninitNivexCommon();
  EXPECT_EQ(m_pEngineInstance(), engine);
  EXPECT_EQ(m_pEngineRef(), 1);

  m_pReleaseEngine();
  EXPECT_EQ(m_pEngineInstance(), nullptr);
  EXPECT_EQ(CSingleton<vek::CHttpUtil>::m_pInstance, nullptr);
}

}  // namespace
