// CJournalStderr: the tool's own lines on standard error, as the journal reads them.
//
// Under systemd, when standard error is the journal's stream (vek::CLogMessage::IsStderrJournal
// says so), Install() makes std::cerr start every line with the syslog priority of what it
// says, in the "<N>" form of sd-daemon(3), as the library's own lines there do: "<3>" for a
// failure (the "nivexctl: COMMAND: reason" line, and the usage after a bad command line),
// "<4>" for a failed attempt the tool goes on from, "<6>" for the rest of the story. A CPriority
// object sets the priority of what its thread writes during its life; "<6>" is the default.
// Anywhere else std::cerr stays as it is, and CPriority does nothing.
//
// Each line goes out in one write(2), so a library line (which the logger writes straight to
// the descriptor) never lands inside one. Thread-safe.
#pragma once

namespace nivexctl {

class CJournalStderr {
 public:
  static constexpr int kError = 3;
  static constexpr int kWarning = 4;
  static constexpr int kInfo = 6;

  // Once, first thing in main(): a no-op unless standard error is the journal's stream.
  static void Install();

  class CPriority {
   public:
    explicit CPriority(int priority);
    ~CPriority();
    CPriority(const CPriority&) = delete;
    CPriority& operator=(const CPriority&) = delete;

   private:
    int m_nPrevious;
  };
};

}  // namespace nivexctl
