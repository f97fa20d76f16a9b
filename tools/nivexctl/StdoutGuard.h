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

#include <mutex>
#include <streambuf>
#include <string>

namespace nivexctl {

class CStdoutGuard : public std::streambuf {
 public:
  // The process's one guard, installed into std::cout on the first call.
  static CStdoutGuard& Install();

  // Flushes and closes standard output; false with the reason ("No space left on device")
  // when a write or the close failed, now or earlier.
  bool Finish(std::string& reason);
  // The errno of the first failed write or close, 0 when none failed.
  int Error();

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* data, std::streamsize size) override;
  int sync() override;

 private:
  CStdoutGuard();
  bool AppendLocked(const char* data, size_t size);  // m_lock held
  bool FlushLocked();                                // m_lock held

  std::mutex m_lock;
  std::string m_strPending;  // guarded by m_lock: written, not yet passed to write(2)
  int m_nError = 0;          // guarded by m_lock: errno of the first failed write, 0 if none
  bool m_bTerminal = false;  // standard output is a terminal: flush at every line break
  bool m_bClosed = false;    // guarded by m_lock
};

}  // namespace nivexctl
