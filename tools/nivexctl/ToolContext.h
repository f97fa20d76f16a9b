// What every command of nivexctl shares: the output mode, the installation root, the library
// session and the one-line failure report.
//
// CLibrarySession starts the library (vek::InitNivexCommon with the --root directory, or the
// library's own root when none is given) for the life of a command and stops it afterwards.
// CWarningCapture is a log sink that keeps the latest refusal or failure the library logged,
// so that a failing command can say why in its one line even when library logging is off.
//
// Exit statuses: 0 success, 1 the operation failed, 2 a bad command line; an interrupted command
// ends by its signal (CInterruptWatcher::DieBySignal), which a shell shows as 128 + signal.
// Everything here runs on the main thread except CWarningCapture::Write, which the logger calls
// from any thread (guarded by its own mutex).
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>

#include "vek/LogMessage.h"

namespace Json {
class Value;
}

namespace nivexctl {

enum EExitStatus {
  EXIT_STATUS_OK = 0,
  EXIT_STATUS_FAILED = 1,
  EXIT_STATUS_USAGE = 2,
};

class CWarningCapture : public vek::ILogSink {
 public:
  CWarningCapture();
  ~CWarningCapture() override;
  int GetLevel() const override { return vek::VEK_LOG_WARN; }
  void Write(const vek::LogRecord& record, const std::string& line) override;
  // The text of the latest record at level 3 or below since the last Reset (empty if none).
  std::string Latest() const;
  void Reset();

 private:
  mutable std::mutex m_lock;
  std::string m_strLatest;  // guarded by m_lock
};

class CLibrarySession {
 public:
  explicit CLibrarySession(const std::string& root);
  ~CLibrarySession();
  CLibrarySession(const CLibrarySession&) = delete;
  CLibrarySession& operator=(const CLibrarySession&) = delete;
  // The global configuration directory of the started library.
  std::string GlobalCfgPath() const;
  std::string RootPath() const;
};

struct CToolContext {
  std::string strCommand;  // the command being run, for messages
  bool bJson = false;      // --json: machine-readable output on stdout
  std::string strRoot;     // --root, empty when not given
  CWarningCapture* pWarnings = nullptr;

  // Prints "nivexctl: COMMAND: reason" on standard error and returns EXIT_STATUS_FAILED.
  int Fail(const std::string& reason) const;
  // Like Fail, with the library's latest warning appended when there is one.
  int FailWithLibraryReason(const std::string& reason) const;
};

// One JSON value on one line (no indentation, UTF-8 kept as is), followed by a line break.
void PrintJsonLine(std::ostream& out, const Json::Value& value);

}  // namespace nivexctl
