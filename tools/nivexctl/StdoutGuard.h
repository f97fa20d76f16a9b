// CStdoutGuard: standard output of nivexctl, where a failed write is an error of the command.
//
// Install() makes std::cout write through a buffer of its own that keeps the errno of the first
// write(2) to descriptor 1 that failed; Finish() flushes it and closes the descriptor. A full
// disk, an I/O error or a pipe without reader (with SIGPIPE ignored; at its default the signal
// ends the tool, as it does any filter) thus fails the command with the reason, where std::cout
// alone would only set a flag and lose the errno. Lines go out as they are written when
// standard output is a terminal; otherwise the buffer fills first.
//
// Thread-safe: writes from several threads are serialised (each one whole), though the tool
// keeps its output on one thread at a time anyway.
#pragma once

#include <streambuf>
#include <string>

#include "vek/MutexUtil.h"

namespace nivexctl {

class CStdoutGuard : public std::streambuf {
 public:
  // The process's one guard, installed into std::cout on the first call.
  static CStdoutGuard& Install();

  // Flushes and closes standard output; false with the reason ("No space left on device")
  // when a write or the close failed, now or earlier.
  bool Finish(std::string& reason) VEK_EXCLUDES(m_lock);
  // The errno of the first failed write or close, 0 when none failed.
  int Error() VEK_EXCLUDES(m_lock);

 protected:
  int overflow(int c) override VEK_EXCLUDES(m_lock);
  std::streamsize xsputn(const char* data, std::streamsize size) override VEK_EXCLUDES(m_lock);
  int sync() override VEK_EXCLUDES(m_lock);

 private:
  CStdoutGuard();
  bool AppendLocked(const char* data, size_t size) VEK_REQUIRES(m_lock);
  bool FlushLocked() VEK_REQUIRES(m_lock);

  vek::CStdMutex m_lock;
  std::string m_strPending VEK_GUARDED_BY(m_lock);  // written, not yet passed to write(2)
  int m_nError VEK_GUARDED_BY(m_lock) = 0;          // errno of the first failed write, 0 if none
  bool m_bTerminal = false;  // standard output is a terminal: flush at every line break
  bool m_bClosed VEK_GUARDED_BY(m_lock) = false;
};

}  // namespace nivexctl
