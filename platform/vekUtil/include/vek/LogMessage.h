// The process-wide logger.
//
// A record is one line: "2026-12-22 18:01:25.123 [4] [tid 1234] Source:42 text" (local time;
// a fixed text of WriteLogMessage has no "Source:42 " part). Control characters in the text (a
// newline inside a server's answer, say), the C1 controls (U+0080 to U+009F) and bytes that are
// not well-formed UTF-8 are escaped as \n, \r, \t or \xHH (CStringUtil::EscapeControl), and a
// text longer than kMaxRecordText bytes is cut and ends in "...[cut]", so outside input can
// neither forge nor flood log lines, nor act on the terminal that shows them. Lines are written
// whole: concurrent writers never interleave.
//
// Sinks: standard error (records at or below the stderr level, 3 by default), an optional log
// file with size-based rotation, and any number of ILogSink objects (tests install one to see
// every record). The process configures them through this API; the command-line tools also read
// VEK_LOG_LEVEL (a number) and VEK_LOG_FILE (a path) through ConfigureFromEnvironment().
//
// When standard error is the journal's stream (JOURNAL_STREAM names it, as systemd sets it for a
// service), each line there starts with the syslog priority of its level in the "<N>" form of
// sd-daemon(3) (fatal <2>, error <3>, warning <4>, info <6>, debug and trace <7>), so that the
// journal files it at its level, and leaves out its own time stamp and level, which the journal
// records itself: "<4>[tid 1234] Source:42 text". The log file and the sinks get the whole line
// without the prefix.
//
// Failures: no write of the logger raises SIGPIPE, whatever the process does with that signal
// (a pipe or socket whose reader is gone would otherwise end the process with the next line). A
// destination that fails (standard error or the log file refusing a write, a sink that throws)
// is dropped at once: standard error's level becomes 0, the log file is closed, the sink is
// removed. The remaining destinations receive one level-2 record from source "LogMessage"
// saying which one failed and why; the failing one is not tried again until the process sets
// it up anew.
//
// Thread-safe; no call throws.
#pragma once

#include <cstdint>
#include <string>

#include "vek/VekExport.h"

namespace vek {

// Numeric levels; a smaller number is more severe. Only records whose level is at or below a
// sink's threshold reach that sink.
enum VekLogLevel {
  VEK_LOG_FATAL = 1,  // the process cannot go on
  VEK_LOG_ERROR = 2,  // a failure: an operation did not do its job
  VEK_LOG_WARN = 3,   // a refusal, a breach or a failed attempt that may be retried
  VEK_LOG_INFO = 4,   // progress and state changes
  VEK_LOG_DEBUG = 5,  // detail for developers
  VEK_LOG_TRACE = 6,  // everything
};

// One log record as the sinks see it.
struct LogRecord {
  VekLogLevel eLevel = VEK_LOG_INFO;
  std::string strSource;   // the unit's source name ("HttpWork", ...); empty for WriteLogMessage
  int nLine = 0;           // source line; 0 for WriteLogMessage
  std::string strText;     // the formatted text, escaped and cut as described above
  uint64_t nThreadId = 0;  // kernel thread id of the writer
  int64_t nTimeMs = 0;     // wall clock, milliseconds since the epoch
};

// A destination of records. Write() is called with the logger's lock held, so a sink must not
// log itself; it receives the record and its finished line (without the line break). A sink
// whose Write() throws is removed (see above).
// Write() runs on the thread that logged, one record at a time for all sinks together, so a sink
// needs no lock of its own for what only Write() touches; it should be quick, as every logging
// thread waits for it. It must not call the logger (nor AddSink or RemoveSink).
class VEK_UTIL_API ILogSink {
 public:
  virtual ~ILogSink();
  virtual int GetLevel() const = 0;  // threshold: records at or below it are written
  virtual void Write(const LogRecord& record, const std::string& line) = 0;
};

class VEK_UTIL_API CLogMessage {
 public:
  static constexpr size_t kMaxRecordText = 4096;

  // The one logger of the process; never null, never destroyed before static destruction ends.
  static CLogMessage* GetInstance();

  // printf-style record with a source name and line.
  void log(VekLogLevel level, const char* source, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // A fixed text, without source and line.
  void WriteLogMessage(const std::string& text, VekLogLevel level);

  // True when at least one sink would write a record of this level (cheap).
  bool IsEnabled(VekLogLevel level) const;

  // Standard error sink threshold; 0 switches standard error off. Default 3.
  void SetStderrLevel(int level);
  int GetStderrLevel() const;

  // Log file sink. An empty path closes the file. When the file would grow beyond maxBytes it is
  // renamed to path.1 (path.1 to path.2, ... up to maxFiles kept) and a new file is started.
  // False, with nothing changed, when the file cannot be opened.
  bool SetLogFile(const std::string& path, int level, uint64_t maxBytes = 10 * 1024 * 1024,
                  unsigned maxFiles = 3);

  // Extra sinks; the caller keeps ownership and removes the sink before destroying it.
  // A sink's GetLevel() should not change while it is added: AddSink reads it to know which
  // records any sink takes. Adding a sink that is there already, or null, does nothing. RemoveSink
  // waits for a Write() in progress, so the sink may be destroyed as soon as it returns; an unknown
  // sink is ignored. Both from any thread but a sink's Write().
  void AddSink(ILogSink* sink);
  void RemoveSink(ILogSink* sink);

  // VEK_LOG_LEVEL sets the stderr level; VEK_LOG_FILE opens a log file (at level 6 unless
  // VEK_LOG_FILE_LEVEL says otherwise). Also looks again whether standard error is the journal
  // (JOURNAL_STREAM), which the logger otherwise decides once, when it is created.
  void ConfigureFromEnvironment();
  // True when standard error is the journal's stream, so that its lines carry priorities (see
  // above); a program that writes to standard error itself can give its own lines theirs.
  bool IsStderrJournal() const;

  CLogMessage(const CLogMessage&) = delete;
  CLogMessage& operator=(const CLogMessage&) = delete;

 private:
  CLogMessage();
  ~CLogMessage();
  struct Impl;
  Impl* m_pImpl;
};

}  // namespace vek

// The one way the code of these libraries writes a record: VEK_LOG(level, format, ...) logs a
// printf-style text with the caller's line and kLogSource, the source name of the calling unit:
// a constant each unit defines once, named after the class or the part it belongs to
// (constexpr char kLogSource[] = "FileUtil";). The level is looked at first: when no destination
// takes it (IsEnabled), the format's arguments are not evaluated at all, so a text built in them
// costs nothing while its level is off. VEK_LOG is a statement; level is evaluated once.
#define VEK_LOG(level, ...)                                                   \
  do {                                                                        \
    ::vek::CLogMessage* const vekLogger_ = ::vek::CLogMessage::GetInstance(); \
    const ::vek::VekLogLevel vekLevel_ = (level);                             \
    if (vekLogger_->IsEnabled(vekLevel_)) {                                   \
      vekLogger_->log(vekLevel_, kLogSource, __LINE__, __VA_ARGS__);          \
    }                                                                         \
  } while (false)
