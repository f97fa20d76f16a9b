// One setting of the server domain store read or written under the store's lock, shared to read
// and exclusive to write: a member of CGlobalDomainConfig, or a field of the store's fleet
// settings record (FleetSettings.h). A written value is copied before the lock is taken, so the
// store changes only by a move, which cannot fail.
//
// The store's lock guards every setting these reach. The analysis of the lock annotations cannot
// follow a member pointer, so the helpers take the lock themselves and nothing else reads a
// setting through them. Internal to the library; they throw what a copy of the value throws.
#pragma once

#include <utility>

#include "vek/MutexUtil.h"

namespace nivex {

template <class Owner, class T>
T ReadLocked(vek::CReadWriteLockUtil& lock, const Owner& owner, T Owner::*setting) {
  vek::CReadLockUtil guard(lock);
  return owner.*setting;
}

template <class Owner, class T, class Value>
void WriteLocked(vek::CReadWriteLockUtil& lock, Owner& owner, T Owner::*setting,
                 const Value& value) {
  T copy = value;
  vek::CWriteLockUtil guard(lock);
  owner.*setting = std::move(copy);
}

}  // namespace nivex
