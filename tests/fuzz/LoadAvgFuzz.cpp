// The monitor's reader of "/proc/loadavg" text (nivex::ParseLoadAvg, the pure function the load
// check calls on the file it read) on arbitrary text. The text is split on blanks; with at least
// four parts the third one, read as a C double, is the 15-minute load average. Nothing the file
// holds (no number, a huge one, "nan", "inf", control bytes) may do anything else.
//
// Input: the file's content.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "LoadAvg.h"
#include "vek/StringUtil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const double kUntouched = -12345.0;
  double load = kUntouched;
  const bool ok = nivex::ParseLoadAvg(text, load);

  const std::vector<std::string> parts = vek::CStringUtil::stringSplit(text, " ", false);
  FUZZ_CHECK(ok == (parts.size() >= 4));
  if (!ok) {
    FUZZ_CHECK(load == kUntouched);
    return 0;
  }
  const double expected = std::strtod(parts[2].c_str(), nullptr);
  // The same bits: a NaN compares unequal to itself.
  FUZZ_CHECK(std::memcmp(&load, &expected, sizeof(load)) == 0 ||
             (std::isnan(load) && std::isnan(expected)));
  return 0;
}
