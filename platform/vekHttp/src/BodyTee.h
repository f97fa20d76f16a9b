// CBodyTee: an answer received into memory, written into a staging file as it arrives.
//
// A verified download through memory must end with its content durably on disk; writing it
// only after the last byte would put the whole write (and its flush) after the transfer. The tee
// writes the body while it arrives, starting the disk writes early (CFlushingWriter), so the
// caller's flush finds most of it done. When the body's buffer cannot move (reserved for its
// Content-Length) a writer thread follows it (CBodyFollower); otherwise each piece is written as
// it arrives.
//
// Used by one transfer: Grew() and Detach() on libcurl's thread, Finish() after the transfer.
// A tee whose writes failed stays incomplete; the caller then writes the file the ordinary way.
#pragma once

#include <cstddef>

#include "BodyFollower.h"
#include "vek/FileUtil.h"
#include "vek/StagedFile.h"

namespace vek {
namespace httpimpl {

class CBodyTee {
 public:
  explicit CBodyTee(CStagedFile* staged);
  CBodyTee(const CBodyTee&) = delete;
  CBodyTee& operator=(const CBodyTee&) = delete;

  bool Active() const { return m_pStaged != nullptr; }
  // A new answer begins (a redirected request): the file is emptied.
  void Restart();
  // The body is now data[0, size) (see CBodyFollower::Grew).
  void Grew(const char* data, size_t size, bool stable) {
    if (m_pStaged != nullptr && !m_bFailed) m_follower.Grew(data, size, stable);
  }
  // The buffer is about to move: waits until the writer has written everything so far.
  void Detach() { m_follower.Detach(); }
  // Waits for the writer; true when the file holds exactly the size bytes of the body.
  bool Finish(size_t size);

 private:
  CStagedFile* m_pStaged;
  CFlushingWriter m_writer;  // used by one thread at a time (the follower's, or the caller's)
  bool m_bFailed = false;    // the file could not be emptied
  CBodyFollower m_follower;  // after m_writer: it ends before the writer goes
};

}  // namespace httpimpl
}  // namespace vek
