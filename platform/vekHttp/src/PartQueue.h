// CPartQueue: the parts of a ranged download after its first range, handed out as the workers
// ask for them (a retry first), and the contiguous prefix of the file that is complete, which
// the digest may read. The first failure of a part ends the handing out.
//
// Thread-safe: every worker of the download takes, retries and completes its parts through it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "FileDigest.h"
#include "Outcome.h"
#include "vek/MutexUtil.h"

namespace vek {
namespace httpimpl {

// What one range request must deliver.
struct Part {
  uint64_t nFirst = 0;
  uint64_t nLength = 0;  // for the first request: at most this many bytes
  int nAttempts = 0;
};

class CPartQueue {
 public:
  CPartQueue(uint64_t begin, uint64_t total, uint64_t partSize, CFileDigest& digest)
      : m_nNext(begin), m_nTotal(total), m_nPartSize(partSize), m_nDone(begin), m_digest(digest) {}

  // The next part to fetch (a retry first); false when none is left or the download failed.
  bool Take(Part& part) VEK_EXCLUDES(m_lock);
  void Retry(const Part& part) VEK_EXCLUDES(m_lock);
  // The part is in the file: the digest may read up to the end of the complete prefix.
  void Done(const Part& part) VEK_EXCLUDES(m_lock);
  // The first failure wins; true when this one is it.
  bool Fail(const Outcome& outcome, bool ignored) VEK_EXCLUDES(m_lock);
  // Whether the download failed, with the first failure and whether the server ignored the
  // ranges (ignored) in the parameters.
  bool Failed(Outcome& outcome, bool& ignored) VEK_EXCLUDES(m_lock);

 private:
  CStdMutex m_lock;
  uint64_t m_nNext VEK_GUARDED_BY(m_lock);
  const uint64_t m_nTotal;
  const uint64_t m_nPartSize;
  std::deque<Part> m_retries VEK_GUARDED_BY(m_lock);
  std::map<uint64_t, uint64_t> m_completed
      VEK_GUARDED_BY(m_lock);  // first -> length, beyond m_nDone
  uint64_t m_nDone VEK_GUARDED_BY(m_lock);
  bool m_bFailed VEK_GUARDED_BY(m_lock) = false;
  bool m_bIgnored VEK_GUARDED_BY(m_lock) = false;
  Outcome m_failure VEK_GUARDED_BY(m_lock);
  CFileDigest& m_digest;
};

}  // namespace httpimpl
}  // namespace vek
