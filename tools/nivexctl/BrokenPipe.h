// CBrokenPipe: a reader that goes away (`nivexctl download ... | head`) ends the tool the way it
// ends any filter, with SIGPIPE (status 141), but only after the command has cleaned up.
//
// With SIGPIPE at its default, the signal would kill the tool in the middle of a download, with
// the library's staging file or the tool's temporary copy left behind. So while the tool runs,
// SIGPIPE is ignored: a write to a pipe without reader fails with EPIPE instead, the command
// runs to its end (committing or discarding what it downloaded), and ExitIfBroken() then ends
// the process by SIGPIPE. A SIGPIPE that the tool inherited as ignored stays ignored, and the
// tool then ends with its own status (23 for a failed standard output).
//
// Make the object first thing in main(); not thread-safe.
#pragma once

namespace nivexctl {

class CBrokenPipe {
 public:
  CBrokenPipe();
  // Ends the process by SIGPIPE when standard output or standard error lost its reader and the
  // tool was started with SIGPIPE at its default; returns otherwise.
  void ExitIfBroken(bool stdoutBroken) const;

 private:
  bool m_bDefault = false;  // SIGPIPE was at its default when the tool started
};

}  // namespace nivexctl
