// Where the load check of the resource monitor reads the load averages. Internal.
//
// The check reads "/proc/loadavg"; a test points it at a file of its own to steer the figures.
// Thread-safe.
#pragma once

#include <string>

namespace nivex {

std::string GetLoadAvgPath();
// An empty path restores "/proc/loadavg".
void SetLoadAvgPath(const std::string& path);

}  // namespace nivex
