// Test helper: content in which a byte in the wrong place shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nivextest {

// Bytes of every value 0..255 in a sequence that does not repeat quickly, so a piece that lands
// at the wrong offset or twice differs from the original. The same size and seed give the same
// bytes.
inline std::string Pattern(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace nivextest
