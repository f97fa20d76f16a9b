// CBodyTee: an answer received into memory, written into a staging file as it arrives.
//
// A verified download through memory must end with its content durably on disk; writing it
// only after the last byte would put the whole write (and its flush) after the transfer. The tee
// writes the body while it arrives, starting the disk writes early (CFlushingWriter), so the
// caller's flush finds most of it done. When the body's buffer cannot move (reserved for its
// Content-Length) a writer thread follows it; otherwise each piece is written as it arrives.
//
// Used by one transfer: Grew() and Detach() on libcurl's thread, Finish() after the transfer.
// A tee whose writes failed stays incomplete; the caller then writes the file the ordinary way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "vek/FileUtil.h"
#include "vek/MutexUtil.h"
#include "vek/StagedFile.h"

namespace vek {
namespace httpimpl {

class CBodyTee {
 public:
  explicit CBodyTee(CStagedFile* staged);
  ~CBodyTee();
  CBodyTee(const CBodyTee&) = delete;
  CBodyTee& operator=(const CBodyTee&) = delete;

  bool Active() const { return m_pStaged != nullptr; }
  // A new answer begins (a redirected request): the file is emptied.
  void Restart();
  // The body is now data[0, size). stable: data stays where it is until Finish() or Detach(),
  // so a writer thread may follow it; otherwise the new bytes are written at once.
  void Grew(const char* data, size_t size, bool stable) VEK_EXCLUDES(m_lock);
  // The buffer is about to move: waits until the writer has written everything so far; later
  // bytes are written at once.
  void Detach();
  // Waits for the writer; true when the file holds exactly the size bytes of the body.
  bool Finish(size_t size);

 private:
  void Follow() VEK_EXCLUDES(m_lock);
  void StopWriter() VEK_EXCLUDES(m_lock);

  CStagedFile* m_pStaged;
  CFlushingWriter m_writer;       // used by one thread at a time (the writer, or the caller)
  const char* m_pData = nullptr;  // the followed buffer
  std::atomic<size_t> m_nPublished{0};
  size_t m_nWritten = 0;  // written by the inline path
  std::atomic<bool> m_bIdle{false};
  std::atomic<bool> m_bFailed{false};
  bool m_bFollowing = false;
  CStdMutex m_lock;
  std::condition_variable m_wake;
  bool m_bStop VEK_GUARDED_BY(m_lock) = false;
  std::atomic<size_t> m_nFollowed{0};  // bytes the writer thread has written
  std::thread m_thread;
};

}  // namespace httpimpl
}  // namespace vek
