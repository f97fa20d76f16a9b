// What every command of nivexctl shares: the output mode, the installation root, the library
// session, the exit statuses and the one-line failure report.
//
// CLibrarySession starts the library (vek::InitNivexCommon with the --root directory, or the
// library's own root when none is given) for the life of a command and stops it afterwards.
// CWarningCapture is a log sink that keeps the refusals and failures the library logged, so
// that a failing command can say why in its one line even when library logging is off.
//
// Exit statuses, one per kind of failure (EExitStatus), are part of the tool's interface and
// stay as they are; an interrupted command ends by its signal (CInterruptWatcher::DieBySignal),
// which a shell shows as 128 + signal.
// Everything here runs on the main thread except CWarningCapture::Write, which the logger calls
// from any thread.
#pragma once

#include <deque>
#include <iosfwd>
#include <string>
#include <utility>

#include "vek/LogMessage.h"
#include "vek/MutexUtil.h"

namespace Json {
class Value;
}

namespace nivexctl {

// The exit status of each kind of failure. Where several kinds meet (a failover over servers
// that failed differently), the tool reports the one that got furthest: a content that failed
// its check before a missing companion, before an HTTP error, before no answer at all.
enum EExitStatus {
  EXIT_STATUS_OK = 0,
  EXIT_STATUS_FAILED = 1,        // the operation failed for another reason
  EXIT_STATUS_USAGE = 2,         // a bad command line
  EXIT_STATUS_LOCAL_FILE = 3,    // a local file or directory cannot be read or written
  EXIT_STATUS_NO_SERVER = 4,     // no server reachable: no attempt got a complete answer
  EXIT_STATUS_HTTP_ERROR = 5,    // servers answered, with HTTP error statuses only
  EXIT_STATUS_MD5_MISMATCH = 6,  // content arrived but does not match its .md5 companion
  EXIT_STATUS_MD5_MISSING = 7,   // content arrived but its .md5 companion is missing
  EXIT_STATUS_OUTPUT = 23,       // standard output could not be written
};

// The name of a status's kind in JSON ("no_server_reachable", ...); "ok" for success.
const char* KindName(int status);
// How much a kind tells: the higher one wins when attempts failed differently.
int KindRank(int status);

class CWarningCapture : public vek::ILogSink {
 public:
  CWarningCapture();
  ~CWarningCapture() override;
  int GetLevel() const override { return vek::VEK_LOG_WARN; }
  void Write(const vek::LogRecord& record, const std::string& line) override VEK_EXCLUDES(m_lock);
  // The text of the latest record at level 3 or below since the last Reset (empty if none).
  std::string Latest() const VEK_EXCLUDES(m_lock);
  void Reset() VEK_EXCLUDES(m_lock);
  // The number of records seen so far, as a mark for SeenSince.
  size_t Mark() const VEK_EXCLUDES(m_lock);
  // True when a record since mark (of the last kKept) has a text that starts with prefix.
  bool SeenSince(size_t mark, const std::string& prefix) const;
  // The latest such record's text, or empty.
  std::string LatestSince(size_t mark, const std::string& prefix) const VEK_EXCLUDES(m_lock);

 private:
  static constexpr size_t kKept = 256;
  mutable vek::CStdMutex m_lock;
  std::deque<std::pair<size_t, std::string>> m_texts VEK_GUARDED_BY(m_lock);  // (number, text)
  size_t m_nSeen VEK_GUARDED_BY(m_lock) = 0;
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
  bool bJson = false;      // --json: one JSON object on standard output
  bool bQuiet = false;     // -q: no progress, no story; failures only
  bool bVerbose = false;   // -v: the library's records up to info on standard error too
  std::string strRoot;     // --root, empty when not given
  CWarningCapture* pWarnings = nullptr;
  mutable bool bJsonWritten = false;  // the command's JSON object is out

  // Prints "nivexctl: COMMAND: reason" on standard error and returns status; with --json,
  // also the failure object on standard output (unless the command printed its own):
  // {"ok": false, "command", "kind", "exit_status", "error"}.
  int Fail(const std::string& reason, int status = EXIT_STATUS_FAILED) const;
  // Like Fail, with the library's latest warning appended when there is one.
  int FailWithLibraryReason(const std::string& reason, int status = EXIT_STATUS_FAILED) const;
  // With --json and no object printed yet, the failure object alone.
  void PrintFailureObject(const std::string& reason, int status) const;
  // The command's one JSON object on standard output.
  void PrintJson(const Json::Value& value) const;
};

// One JSON value on one line (no indentation, UTF-8 kept as is, bytes that are not UTF-8 as
// \xHH), followed by a line break.
void PrintJsonLine(std::ostream& out, const Json::Value& value);

}  // namespace nivexctl
