// The report of an operation, exactly once at its end: the outcome into the record's codes, the
// log line, and on a failure the thread's last error code (ErrnoMap.h).
#pragma once

#include "Outcome.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// Writes the outcome into the record (nHttpCode, nCurlCode). A failure is logged at level 3
// with URL, HTTP code, curl code and detail, and sets the thread's last error code; a success
// is logged at level 5.
void Report(HttpUtilInfo& info, const char* operation, bool bSuccess, const Outcome& outcome);

}  // namespace httpimpl
}  // namespace vek
