// Test helper: the seconds a step took, for checks that an operation ends within its limit.
#pragma once

#include <chrono>

namespace nivextest {

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace nivextest
