// The errno map: the errno value that describes a failed outcome, which the report sets as the
// thread's last error code (CToolUtil::SetLastErrorCode). The engine's own file work gives its
// own errno; libcurl's codes and the HTTP status of a completed answer map to the nearest errno.
#pragma once

#include "Outcome.h"

namespace vek {
namespace httpimpl {

int ErrnoFor(const Outcome& outcome);

}  // namespace httpimpl
}  // namespace vek
