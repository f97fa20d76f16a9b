// The fleet settings of a server domain store (remember_server_seconds, outage_wait_seconds).
//
// They are kept beside the store rather than in it: the data members of CGlobalDomainConfig are
// part of the library's ABI (docs/abi.md) and cannot grow. Each store has one record, made when
// the store is built and dropped when it is destroyed; the store's own lock guards it (shared
// to read, exclusive to write), as it guards the store's members.
#pragma once

#include <cstdint>

class CGlobalDomainConfig;

namespace nivex {

struct FleetSettings {
  uint32_t nRememberServerSeconds = 0;
  uint32_t nOutageWaitSeconds = 0;
};

// The record of store, made on first use. Valid until ForgetFleetSettings(store).
FleetSettings& FleetSettingsOf(const CGlobalDomainConfig* store);
// Drops the record of a store that is being destroyed.
void ForgetFleetSettings(const CGlobalDomainConfig* store) noexcept;

}  // namespace nivex
