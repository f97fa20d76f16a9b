// Helper of WriteKillTest: replaces the content of a file with WriteNewFile over and over, the
// two contents in turn, until it is killed. Prints "ready" once before its first write.
//
// Usage: fault_writer <path> <size>; the contents are those of WriteKillContent(size, 0 or 1).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "WriteKillContent.h"
#include "vek/FileUtil.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <path> <size>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const size_t size = std::strtoul(argv[2], nullptr, 10);
  const std::string contents[2] = {nivextest::WriteKillContent(size, 0),
                                   nivextest::WriteKillContent(size, 1)};
  std::printf("ready\n");
  std::fflush(stdout);
  for (unsigned long i = 1;; ++i) {
    if (!vek::CFileUtil::WriteNewFile(path, contents[i % 2], false)) return 1;
  }
}
