#include "Prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace vek {
namespace httpimpl {

namespace {

// A few helpers: populating scales with them (the host's faults run in parallel), but they share
// the machine with the transfer, its digest and its file writer.
unsigned HelperCount() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::min(4u, std::max(1u, cpus / 4));
}

uintptr_t PageSize() {
  static const uintptr_t s_size = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<uintptr_t>(size) : uintptr_t{4096};
  }();
  return s_size;
}

}  // namespace

void CPrefault::Start(char* block, size_t size) {
#ifdef MADV_POPULATE_WRITE
  if (size < kMinBlock || !m_threads.empty()) return;
  m_pBlock = block;
  m_nSize = size;
  m_nSignalled = 0;
  m_nNext.store(0);
  m_nArrived.store(0);
  {
    CStdLock guard(m_lock);  // no helper runs yet; the hold is for the analysis
    m_bStop = false;
  }
  try {
    for (unsigned i = HelperCount(); i > 0; --i) m_threads.emplace_back(&CPrefault::Help, this);
  } catch (...) {
    // Fewer helpers, or none: the pages fault as they are written.
  }
#else
  (void)block;
  (void)size;
#endif
}

void CPrefault::Arrived(size_t bytes) {
  if (m_threads.empty()) return;
  m_nArrived.store(bytes);
  // Paired with the helpers' waiting count: either a helper sees this size, or this sees it
  // waiting. Woken once per chunk that arrived, not for every piece.
  if (bytes / kChunk != m_nSignalled && m_nWaiting.load() > 0) {
    m_nSignalled = bytes / kChunk;
    CStdLock guard(m_lock);
    m_wake.notify_all();
  }
}

void CPrefault::Stop() {
  if (m_threads.empty()) return;
  {
    CStdLock guard(m_lock);
    m_bStop = true;
  }
  m_wake.notify_all();
  for (std::thread& thread : m_threads) thread.join();
  m_threads.clear();
  m_pBlock = nullptr;
  m_nSize = 0;
}

void CPrefault::Help() {
#ifdef MADV_POPULATE_WRITE
  // Only whole pages inside the block: the pages at its edges fault as they are written.
  const uintptr_t page = PageSize();
  const uintptr_t base = reinterpret_cast<uintptr_t>(m_pBlock);
  const uintptr_t last = (base + m_nSize) & ~(page - 1);
  auto pageUp = [page](uintptr_t address) { return (address + page - 1) & ~(page - 1); };
  for (;;) {
    const size_t offset = m_nNext.fetch_add(1) * kChunk;
    if (offset >= m_nSize) return;
    {
      CStdLock guard(m_lock);
      m_nWaiting.fetch_add(1);
      while (!(m_bStop || offset < m_nArrived.load() + kAhead)) guard.Wait(m_wake);
      m_nWaiting.fetch_sub(1);
      if (m_bStop) return;
    }
    const uintptr_t begin = pageUp(base + offset);
    const uintptr_t end = std::min(last, pageUp(base + offset + kChunk));
    if (end > begin &&
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0 &&
        errno != EINTR && errno != EAGAIN) {
      return;  // not supported here, or no memory: the pages fault as they are written
    }
  }
#endif
}

}  // namespace httpimpl
}  // namespace vek
