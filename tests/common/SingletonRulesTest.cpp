/*
 * Exercises creation and release of a counted singleton, using CCounted, whose two counters record
 * how often it is built and destroyed. The instance pointer and the holder count are statics that
 * outlive a test, so the fixture zeroes the counters before each test and clears the statics after
 * it. Tests also write the count directly, to set up states that creation alone does not reach.
 */
#include <gtest/gtest.h>

#include "common/SingletonRules.h"

namespace {

// A singleton of its own, so the tests see every construction and destruction.
class CCounted : public CSingleton<CCounted> {
 public:
  CCounted() { ++s_nBuilt; }
  ~CCounted() override { ++s_nDestroyed; }
  static int s_nBuilt;
  static int s_nDestroyed;
};
int CCounted::s_nBuilt = 0;
int CCounted::s_nDestroyed = 0;

using Statics = CSingleton<CCounted>;

class SingletonRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CCounted::s_nBuilt = 0;
    CCounted::s_nDestroyed = 0;
  }
  void TearDown() override {
    // A test that ends early may leave its object behind; where the release already cleared the
    // pointer, deleting null does nothing.
    delete Statics::m_pInstance;
    Statics::m_pInstance = nullptr;
    Statics::m_nRef = 0;
  }
};

TEST_F(SingletonRulesTest, ConstructingTheBaseMakesTheInstanceWithNoHolder) {
  // A stale count, so the zero below must come from the constructor.
  Statics::m_nRef = 4;
  CCounted* object = new CCounted();
  EXPECT_EQ(Statics::m_pInstance, object);
  EXPECT_EQ(Statics::m_nRef, 0);
}

TEST_F(SingletonRulesTest, CreatingTwiceAndReleasingOnceDeletes) {
  CCounted* first = nivex::SingletonCreate<CCounted>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Statics::m_pInstance, first);
  EXPECT_EQ(Statics::m_nRef, 1);
  CCounted* second = nivex::SingletonCreate<CCounted>();
  EXPECT_EQ(second, first);
  EXPECT_EQ(Statics::m_nRef, 1);  // an existing object is reused without counting
  EXPECT_EQ(CCounted::s_nBuilt, 1);

  // Both creates together left a count of 1, so one release ends the object for both callers.
  nivex::SingletonRelease<CCounted>();
  EXPECT_EQ(CCounted::s_nDestroyed, 1);
  EXPECT_EQ(Statics::m_pInstance, nullptr);
  EXPECT_EQ(Statics::m_nRef, 0);
}

TEST_F(SingletonRulesTest, ReleasingWithoutAnObjectDoesNothing) {
  // A release that counted down before looking at the pointer would leave 2 here.
  Statics::m_nRef = 3;
  nivex::SingletonRelease<CCounted>();
  EXPECT_EQ(Statics::m_nRef, 3);
  EXPECT_EQ(Statics::m_pInstance, nullptr);
  EXPECT_EQ(CCounted::s_nDestroyed, 0);
}

TEST_F(SingletonRulesTest, ReleasingWithACountOfZeroDeletesAtOnce) {
  new CCounted();  // the base part makes it the instance, with no holder
  ASSERT_EQ(Statics::m_nRef, 0);
  // Counting down first would give -1, miss the test for zero and keep the object.
  nivex::SingletonRelease<CCounted>();
  EXPECT_EQ(CCounted::s_nDestroyed, 1);
  EXPECT_EQ(Statics::m_pInstance, nullptr);
}

TEST_F(SingletonRulesTest, ReleasingDropsTheCountUntilTheLastHolder) {
  CCounted* object = nivex::SingletonCreate<CCounted>();
  // The releases then go 3, 2, 1, 0, and only the last deletes.
  Statics::m_nRef = 3;  // as when other holders share the object
  nivex::SingletonRelease<CCounted>();
  EXPECT_EQ(Statics::m_nRef, 2);
  EXPECT_EQ(Statics::m_pInstance, object);
  nivex::SingletonRelease<CCounted>();
  EXPECT_EQ(Statics::m_nRef, 1);
  EXPECT_EQ(CCounted::s_nDestroyed, 0);
  nivex::SingletonRelease<CCounted>();
  EXPECT_EQ(Statics::m_nRef, 0);
  EXPECT_EQ(Statics::m_pInstance, nullptr);
  EXPECT_EQ(CCounted::s_nDestroyed, 1);
}

TEST_F(SingletonRulesTest, CreatingAfterTheDeletingReleaseBuildsANewObject) {
  nivex::SingletonCreate<CCounted>();
  nivex::SingletonRelease<CCounted>();
  ASSERT_EQ(Statics::m_pInstance, nullptr);
  CCounted* fresh = nivex::SingletonCreate<CCounted>();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Statics::m_pInstance, fresh);
  EXPECT_EQ(Statics::m_nRef, 1);
  // The count of builds proves a new object; its address could be the old one reused.
  EXPECT_EQ(CCounted::s_nBuilt, 2);
  EXPECT_EQ(CCounted::s_nDestroyed, 1);
}

}  // namespace
