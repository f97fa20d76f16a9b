// CProgressLine: the one-line progress display of a transfer on a terminal.
//
// A thread of its own looks at the transfer every quarter of a second and, once the transfer
// has run for more than a second, redraws one line on standard error: when the size is known, a
// filled bar, the percent, the bytes of the size, the rate and the time left; otherwise a moving
// marker, the bytes so far (when they can be seen), the rate and the time spent. Standard output
// never gets any of it: it may carry the download itself. The owner enables the line only when
// standard error is a terminal; nothing is drawn for transfers that end within a second. Other
// messages during the transfer go through PrintLine, which clears the line first, so the two
// never mix. A terminal that TERM calls "dumb" (or none at all) gets no escape codes: the line
// is redrawn from its start with '\r' and blanked with spaces.
//
// Thread-safe: PrintLine may be called from any thread; Start and Stop from the owner's thread.
// Stop (also run by the destructor) clears the line and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "vek/MutexUtil.h"

namespace nivexctl {

class CProgressLine {
 public:
  // How far a transfer is: bytes received so far (negative when they cannot be seen) and the
  // announced size (negative when unknown).
  struct Reading {
    int64_t nBytes = -1;
    int64_t nTotal = -1;
  };
  // read tells how far the transfer is. enabled false makes the object print lines only.
  CProgressLine(bool enabled, std::function<Reading()> read, std::string label);
  ~CProgressLine();
  CProgressLine(const CProgressLine&) = delete;
  CProgressLine& operator=(const CProgressLine&) = delete;

  void Start() VEK_EXCLUDES(m_lock);
  void Stop() VEK_EXCLUDES(m_lock);
  // Prints text and a line break on standard error, above the progress line.
  void PrintLine(const std::string& text) VEK_EXCLUDES(m_lock);

  // True when standard error is a terminal.
  static bool StderrIsTerminal();
  // "1.5 MiB"-style text of a byte count.
  static std::string FormatBytes(uint64_t bytes);
  // The text after the bar: "45%  12.0 MiB of 27.0 MiB  3.4 MiB/s  4s left" when the size is
  // known, "12.0 MiB  3.4 MiB/s  3.5s" when only the bytes are, "3.5s" otherwise.
  static std::string FormatReading(const Reading& reading, double seconds);

 private:
  void Run() VEK_EXCLUDES(m_lock);
  void DrawLocked(double seconds) VEK_REQUIRES(m_lock);
  void ClearLocked() VEK_REQUIRES(m_lock);

  bool m_bEnabled;
  bool m_bEscapes;      // the terminal takes "erase to the end of the line"
  size_t m_nDrawn = 0;  // columns of the line on the screen
  std::function<Reading()> m_fnRead;
  std::string m_strLabel;
  vek::CStdMutex m_lock;  // also held for every write to standard error
  std::condition_variable m_wake;
  bool m_bStop VEK_GUARDED_BY(m_lock) = false;
  bool m_bDrawn VEK_GUARDED_BY(m_lock) = false;  // the line is on the screen
  unsigned m_nFrame VEK_GUARDED_BY(m_lock) = 0;
  std::chrono::steady_clock::time_point m_tStart VEK_GUARDED_BY(m_lock);
  std::thread m_thread;  // started and joined on the owner's thread
};

}  // namespace nivexctl
