// Logging and the no-throw wrapper shared by the units of the server domain configuration.
#pragma once

#include <exception>
#include <utility>

#include "vek/LogMessage.h"

namespace nivex {

// The source name of every record of the domain configuration.
inline constexpr const char kDomainLogSource[] = "GlobalDomainConfig";

// Runs body and returns its result; an exception (an allocation that failed, a lock the system
// refused) is logged at level 2 with the operation's name and answered with fallback, so that
// none leaves an exported operation. Bodies change the store only by steps that cannot throw
// once their copies are made, so a caught exception leaves the store as it was.
template <class R, class F>
R DomainNoThrow(const char* operation, R fallback, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    vek::CLogMessage::GetInstance()->log(vek::VEK_LOG_ERROR, kDomainLogSource, __LINE__,
                                         "%s fail: %s", operation, e.what());
  } catch (...) {
    vek::CLogMessage::GetInstance()->log(vek::VEK_LOG_ERROR, kDomainLogSource, __LINE__,
                                         "%s fail: unknown exception", operation);
  }
  return fallback;
}

}  // namespace nivex

// A printf-style record of the domain configuration at the caller's line.
#define NIVEX_DOMAIN_LOG(level, ...) \
  vek::CLogMessage::GetInstance()->log((level), nivex::kDomainLogSource, __LINE__, __VA_ARGS__)
