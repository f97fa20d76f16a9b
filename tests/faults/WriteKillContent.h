// The two contents that WriteKillTest and its writer process agree on: of the same size, and
// different at every position, so any mix of the two shows.
#pragma once

#include <string>

namespace nivextest {

inline std::string WriteKillContent(size_t size, int which) {
  std::string out(size, which == 0 ? 'o' : 'n');
  // A header that names the content, so a reader that sees a torn head knows it.
  const std::string head = which == 0 ? "OLD:" : "NEW:";
  out.replace(0, head.size() < size ? head.size() : size, head, 0, size);
  return out;
}

}  // namespace nivextest
