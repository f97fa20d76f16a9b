// The record check: what every operation of the engine reads from the caller's record is
// checked before anything is sent (the URL's scheme and host, the port, the time limits, the
// header lines). Pure; safe from any thread.
#pragma once

#include <cstdint>

#include "Outcome.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// Limits a record's time fields must respect (milliseconds); 0 is refused because libcurl would
// read it as "no limit at all".
constexpr uint32_t kMaxTimeLimitMs = 24u * 3600u * 1000u;

// Checks what every operation reads: URL (http or https with a host), port, time limits and
// header lines. False with outcome filled when the record is refused; nothing is sent then.
bool ValidateRecord(const HttpUtilInfo& info, Outcome& outcome);

}  // namespace httpimpl
}  // namespace vek
