// Prints the MD5 of a file the way md5sum does ("<hex>  <path>"), computed by
// vek::CAlgorithmUtil::GetFileMD5BySlice_s, so the script can time both tools the same way.
// Usage: vekMd5Bench <file> [slice bytes, default 102400] [slices per read, default 10]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vek/AlgorithmUtil.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file> [slice bytes] [slices per read]\n", argv[0]);
    return 2;
  }
  const size_t slice = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 102400;
  const int slices = argc > 3 ? std::atoi(argv[3]) : 10;
  const std::string raw = vek::CAlgorithmUtil::GetFileMD5BySlice_s(argv[1], slice, slices);
  if (raw.empty()) {
    std::fprintf(stderr, "cannot compute the MD5 of %s\n", argv[1]);
    return 1;
  }
  std::printf("%s  %s\n", vek::CAlgorithmUtil::toHex(raw).c_str(), argv[1]);
  return 0;
}
