// The fleet settings beside each server domain store, and the store's operations on them.
#include "domain/FleetSettings.h"

#include <map>
#include <mutex>

#include "GlobalDomainConfig.h"
#include "common/NoThrow.h"
#include "domain/LockedSetting.h"
#include "vek/LogMessage.h"

namespace {
constexpr char kLogSource[] = "GlobalDomainConfig";
}  // namespace

namespace nivex {
namespace {

// Never destroyed: the process-wide store is a function-local static that may be destroyed
// after any other static object, and its destructor still drops its record here.
struct FleetSettingsTable {
  std::mutex lock;  // guards records (their values are guarded by each store's own lock)
  std::map<const CGlobalDomainConfig*, FleetSettings> records;
};

FleetSettingsTable& Table() {
  static FleetSettingsTable* s_table = new FleetSettingsTable();
  return *s_table;
}

}  // namespace

FleetSettings& FleetSettingsOf(const CGlobalDomainConfig* store) {
  FleetSettingsTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.records[store];
}

void ForgetFleetSettings(const CGlobalDomainConfig* store) noexcept {
  FleetSettingsTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.records.erase(store);
}

}  // namespace nivex

namespace nivex {
namespace {

uint32_t ReadSetting(vek::CReadWriteLockUtil& lock, const CGlobalDomainConfig* store,
                     uint32_t FleetSettings::*field) {
  return ReadLocked(lock, FleetSettingsOf(store), field);
}

bool WriteSetting(vek::CReadWriteLockUtil& lock, const CGlobalDomainConfig* store,
                  uint32_t FleetSettings::*field, uint32_t seconds) {
  if (seconds > CGlobalDomainConfig::kMaxFleetSeconds) {
    return false;
  }
  WriteLocked(lock, FleetSettingsOf(store), field, seconds);
  return true;
}

}  // namespace
}  // namespace nivex

uint32_t CGlobalDomainConfig::GetRememberServerSeconds() {
  return NIVEX_NO_THROW(kFail, "get remember server seconds", 0u, [&] {
    return nivex::ReadSetting(m_rwLock, this, &nivex::FleetSettings::nRememberServerSeconds);
  });
}

bool CGlobalDomainConfig::SetRememberServerSeconds(uint32_t seconds) {
  return NIVEX_NO_THROW(kFail, "set remember server seconds", false, [&] {
    return nivex::WriteSetting(m_rwLock, this, &nivex::FleetSettings::nRememberServerSeconds,
                               seconds);
  });
}

uint32_t CGlobalDomainConfig::GetOutageWaitSeconds() {
  return NIVEX_NO_THROW(kFail, "get outage wait seconds", 0u, [&] {
    return nivex::ReadSetting(m_rwLock, this, &nivex::FleetSettings::nOutageWaitSeconds);
  });
}

bool CGlobalDomainConfig::SetOutageWaitSeconds(uint32_t seconds) {
  return NIVEX_NO_THROW(kFail, "set outage wait seconds", false, [&] {
    return nivex::WriteSetting(m_rwLock, this, &nivex::FleetSettings::nOutageWaitSeconds, seconds);
  });
}
