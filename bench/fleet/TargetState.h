// What a download left on disk, judged by the driver itself (its own MD5 through OpenSSL, not
// the library's): whether the target exists, its size and MD5, and every other entry of the
// target's directory (a staging or partial file the library did not remove). Each agent has a
// directory of its own for its target, so any other entry there was left by a download.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fleet {

struct TargetState {
  bool bExists = false;
  int64_t nSize = -1;
  std::string strMd5;                  // lower-case hex; empty when absent or unreadable
  std::vector<std::string> vecOthers;  // names of the other entries beside the target
};

TargetState ReadTargetState(const std::string& target);

// Size of the file in bytes, -1 when it does not exist.
int64_t FileSize(const std::string& path);

// Hexadecimal MD5 of the file, or empty when it cannot be read.
std::string FileMd5(const std::string& path);

}  // namespace fleet
