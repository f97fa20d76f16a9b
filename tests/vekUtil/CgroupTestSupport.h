// Helpers of the tests that read or make cgroups: the text of a file and the cgroup2 mount.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vekutiltest {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The cgroup2 mount point, or empty.
inline std::string Cgroup2Mount() {
  std::istringstream lines(ReadText("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount;
    fields >> id >> parent >> dev >> root >> mount;
    return mount;
  }
  return "";
}

}  // namespace vekutiltest
