// CBodyFollower: work on an answer body that grows in one buffer (writing it into a file,
// digesting it), beside the transfer instead of in its way.
//
// While the body's buffer cannot move (reserved for its whole Content-Length) a thread of the
// follower works through what has arrived, behind the transfer, so the transfer's thread only
// receives. Otherwise, and once the buffer is about to move, each new piece is worked on at once
// on the transfer's thread. The work sees every byte once, in order, from byte 0.
//
// Used by one transfer: every member on the transfer's thread; the work runs on the follower's
// thread or on the transfer's, never on both at once. Once the work failed it is given nothing
// more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>

#include "vek/MutexUtil.h"

namespace vek {
namespace httpimpl {

class CBodyFollower {
 public:
  // Handles the next stretch of the body; false when it failed.
  using Work = std::function<bool(const char* data, size_t size)>;

  explicit CBodyFollower(Work work) : m_work(std::move(work)) {}
  ~CBodyFollower() { StopThread(); }
  CBodyFollower(const CBodyFollower&) = delete;
  CBodyFollower& operator=(const CBodyFollower&) = delete;

  // The body is now data[0, size). stable: data stays where it is until Detach(), Restart() or
  // Finish(), so the thread may follow it; otherwise the new bytes are worked on at once.
  void Grew(const char* data, size_t size, bool stable) VEK_EXCLUDES(m_lock);
  // The buffer is about to move: waits until the thread has worked through everything so far;
  // later bytes are worked on at once.
  void Detach() VEK_EXCLUDES(m_lock);
  // A new body begins (a redirected request): the thread ends and nothing counts as done. The
  // caller starts its work afresh.
  void Restart() VEK_EXCLUDES(m_lock);
  // Waits for the thread; the number of bytes the work went through (all that Grew() gave,
  // unless it failed).
  size_t Finish() VEK_EXCLUDES(m_lock);
  bool Failed() const { return m_bFailed.load(); }

 private:
  void Follow() VEK_EXCLUDES(m_lock);
  void StopThread() VEK_EXCLUDES(m_lock);

  Work m_work;
  const char* m_pData = nullptr;  // the followed buffer
  size_t m_nDone = 0;             // worked through on the transfer's thread
  bool m_bFollowing = false;
  std::atomic<size_t> m_nPublished{0};
  std::atomic<size_t> m_nFollowed{0};  // worked through by the thread
  std::atomic<bool> m_bIdle{false};
  std::atomic<bool> m_bFailed{false};
  CStdMutex m_lock;
  std::condition_variable m_wake;
  bool m_bStop VEK_GUARDED_BY(m_lock) = false;
  std::thread m_thread;
};

}  // namespace httpimpl
}  // namespace vek
