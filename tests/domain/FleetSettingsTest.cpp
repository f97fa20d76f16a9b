// The fleet settings beside each server domain store (remember_server_seconds,
// outage_wait_seconds): kept per store, outside its members, and off in a store that is built
// where an earlier one was.
#include <gtest/gtest.h>

#include "DomainTestSupport.h"

namespace {

using Peer = CGlobalDomainConfigTestPeer;

TEST(FleetSettings, EachStoreKeepsItsOwnAndANewStoreInTheSamePlaceStartsWithThemOff) {
  auto first = Peer::Make();
  auto second = Peer::Make();
  ASSERT_TRUE(first->SetRememberServerSeconds(60));
  ASSERT_TRUE(first->SetOutageWaitSeconds(30));
  ASSERT_TRUE(second->SetOutageWaitSeconds(5));
  EXPECT_EQ(first->GetRememberServerSeconds(), 60u);
  EXPECT_EQ(first->GetOutageWaitSeconds(), 30u);
  EXPECT_EQ(second->GetRememberServerSeconds(), 0u);
  EXPECT_EQ(second->GetOutageWaitSeconds(), 5u);

  // The settings are kept by the store's address: a store built where the first one was must not
  // find its settings.
  Peer::RebuildInPlace(*first);
  EXPECT_EQ(first->GetRememberServerSeconds(), 0u);
  EXPECT_EQ(first->GetOutageWaitSeconds(), 0u);
  EXPECT_EQ(second->GetOutageWaitSeconds(), 5u);
}

}  // namespace
