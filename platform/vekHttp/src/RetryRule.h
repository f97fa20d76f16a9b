// The retry rule: whether a failed request is worth asking again. The ranged download asks a
// failed part again by it; a broken connection, a time-out of the connection or a server error
// may pass, a refusal (4xx), a local write error or the end of the time limit will not.
#pragma once

#include <chrono>

#include "Outcome.h"

namespace vek {
namespace httpimpl {

bool Retryable(const Outcome& outcome, std::chrono::steady_clock::time_point deadline);

}  // namespace httpimpl
}  // namespace vek
