// CTempTarget: the temporary file a download writes into, beside its target, so that the target
// is replaced only by a complete answer.
//
// Create() makes "<target>.XXXXXX.part" in the target's directory (the same file system, so the
// final rename is atomic). Commit() gives it the target's mode (an existing target's, otherwise
// 0644 less the umask), closes it and renames it over the target. Unless committed, the
// destructor closes and removes it, so no failure path leaves it behind.
//
// Not thread-safe; one object per operation. Failures return false with the errno value.
#pragma once

#include <string>

namespace vek {
namespace httpimpl {

class CTempTarget {
 public:
  CTempTarget() = default;
  ~CTempTarget();
  CTempTarget(const CTempTarget&) = delete;
  CTempTarget& operator=(const CTempTarget&) = delete;

  bool Create(const std::string& target, int& err);
  int Fd() const { return m_nFd; }
  // Empties the file (a download that starts again from byte 0).
  bool Truncate(int& err);
  bool Commit(int& err);

 private:
  std::string m_strTarget;
  std::string m_strTemp;
  int m_nFd = -1;
  bool m_bCommitted = false;
};

}  // namespace httpimpl
}  // namespace vek
