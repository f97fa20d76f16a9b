// CPrefault: the pages of a large block that an answer is about to fill, faulted in by helper
// threads a little ahead of the transfer.
//
// An answer held in memory is written into fresh pages, and every fresh page costs a fault and
// its zeroing. On a virtual machine whose host takes free memory back (free page reporting,
// ballooning) the first touch also costs a fault on the host, which shows as kernel time of the
// transfer's thread: half a second for 256 MiB at times, where the same block costs a few
// milliseconds while the host still backs it. The helpers ask the kernel to populate the pages
// (MADV_POPULATE_WRITE, which writes nothing into them) in parallel, up to a bounded distance
// past what has arrived, so the transfer's thread finds them present; a server that announces
// more than it sends makes no more than that distance resident beyond its last byte.
//
// Used by one transfer: every member on the transfer's thread. Stop() must run before the block
// moves or is freed (the destructor calls it). Where the kernel cannot populate, the helpers
// end and the pages fault as they are written, as without them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <thread>
#include <vector>

#include "vek/MutexUtil.h"

namespace vek {
namespace httpimpl {

class CPrefault {
 public:
  // Blocks smaller than this are left to fault as they are written.
  static constexpr size_t kMinBlock = 16u << 20;

  CPrefault() = default;
  ~CPrefault() { Stop(); }
  CPrefault(const CPrefault&) = delete;
  CPrefault& operator=(const CPrefault&) = delete;

  // Starts the helpers for block[0, size) (nothing for a small block or while they run).
  void Start(char* block, size_t size) VEK_EXCLUDES(m_lock);
  // block[0, bytes) has arrived.
  void Arrived(size_t bytes) VEK_EXCLUDES(m_lock);
  // Ends the helpers.
  void Stop() VEK_EXCLUDES(m_lock);

 private:
  void Help() VEK_EXCLUDES(m_lock);

  static constexpr size_t kChunk = 4u << 20;
  static constexpr size_t kAhead = 32u << 20;

  char* m_pBlock = nullptr;
  size_t m_nSize = 0;
  size_t m_nSignalled = 0;  // Arrived() woke the helpers for this many chunks
  std::atomic<size_t> m_nNext{0};
  std::atomic<size_t> m_nArrived{0};
  std::atomic<int> m_nWaiting{0};
  CStdMutex m_lock;
  std::condition_variable m_wake;
  bool m_bStop VEK_GUARDED_BY(m_lock) = false;
  std::vector<std::thread> m_threads;
};

}  // namespace httpimpl
}  // namespace vek
