// The load averages of the resource monitor's load check: where they are read, and how their
// text is read. Internal to the library.
//
// The check reads "/proc/loadavg"; a test points it at a file of its own to steer the figures.
// Thread-safe; the parser is a pure function.
#pragma once

#include <string>

namespace nivex {

std::string GetLoadAvgPath();
// An empty path restores "/proc/loadavg".
void SetLoadAvgPath(const std::string& path);

// The 15-minute load average of the file's text ("0.50 0.40 0.30 1/200 999"): the text is split
// on blanks (empty pieces dropped), and with at least four pieces the third one, read as a C
// double (strtod: a leading number or 0, "nan" and "inf" included), is the load. False, with load
// untouched, for fewer than four pieces. Throws nothing but std::bad_alloc.
bool ParseLoadAvg(const std::string& text, double& load);

// The 15-minute load average of the file at GetLoadAvgPath(), read (at most 100 MiB) and parsed.
// False, with load untouched, when the file cannot be read or its text is no load line.
bool ReadLoadAvg(double& load);

}  // namespace nivex
