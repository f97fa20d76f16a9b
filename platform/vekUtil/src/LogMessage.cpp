// The process-wide logger: formats a record once, then hands the finished line to every
// destination under its own short lock, with one write() per line and destination.
//
// A destination that fails (standard error a pipe whose reader is gone, a log file on a full
// disk, a sink that throws) is dropped at once and the remaining ones are told so in one
// record: a logger that retried it on every line would cost every caller a failing system call
// and say nothing. No write of the logger raises SIGPIPE, whose default action would end the
// process over a log line.
//
// The parts: LogFormat (the line), LogStderr and LogFile (the two descriptors, through
// LogWrite), LogSinks (the callers' sinks), LogEnvironment (the settings of the tools). This unit
// composes them and holds the exported operations.
#include "vek/LogMessage.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "LogEnvironment.h"
#include "LogFile.h"
#include "LogFormat.h"
#include "LogSinks.h"
#include "LogStderr.h"

namespace vek {

namespace {

constexpr char kLogSource[] = "LogMessage";

}  // namespace

ILogSink::~ILogSink() = default;

struct __attribute__((visibility("hidden"))) CLogMessage::Impl {
  // Each destination has its own lock, so that threads that log at once do not wait for each
  // other's writes (LogStderr.h, LogFile.h, LogSinks.h).
  logimpl::CLogStderr stderrOut;
  logimpl::CLogFile file;
  logimpl::CLogSinkSet sinks;

  // Hands one finished line to every destination whose threshold takes its level. A
  // destination that fails is dropped and the reason appended to failures.
  void Deliver(LogRecord& record, const char* source, std::string& line, size_t textStart,
               std::vector<std::string>& failures) {
    const int level = record.eLevel;
    // The line break is appended for the descriptors only; sinks get the line without it.
    line.push_back('\n');
    stderrOut.Write(level, line, failures);
    file.Write(level, line, failures);
    line.pop_back();
    sinks.Deliver(record, source, line, textStart, failures);
  }

  void Dispatch(LogRecord& record, const char* source, std::string& line, size_t textStart) {
    std::vector<std::string> failures;
    Deliver(record, source, line, textStart, failures);
    // Each failed destination is already dropped, so the notices end: every destination fails
    // at most once.
    for (size_t i = 0; i < failures.size(); ++i) {
      LogRecord notice;
      std::string noticeLine;
      const std::string text = failures[i];
      const size_t start = logimpl::BuildRecord(VEK_LOG_ERROR, kLogSource, __LINE__, text.data(),
                                                text.size(), false, notice, noticeLine);
      Deliver(notice, kLogSource, noticeLine, start, failures);
    }
  }
};

CLogMessage* CLogMessage::GetInstance() {
  // Never deleted: records logged from static destructors must still find a logger.
  static CLogMessage* instance = new CLogMessage();
  return instance;
}

CLogMessage::CLogMessage() : m_pImpl(new Impl()) {}

CLogMessage::~CLogMessage() { delete m_pImpl; }

bool CLogMessage::IsEnabled(VekLogLevel level) const {
  const int l = level;
  return l <= m_pImpl->stderrOut.Level() || l <= m_pImpl->file.Level() ||
         l <= m_pImpl->sinks.Level();
}

void CLogMessage::log(VekLogLevel level, const char* source, int line, const char* format, ...) {
  if (!IsEnabled(level) || format == nullptr) return;
  try {
    // Escaping never shrinks a text, so kMaxRecordText raw bytes are all a record can show.
    char raw[kMaxRecordText + 1];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(raw, sizeof(raw), format, args);
    va_end(args);
    if (n < 0) return;
    size_t rawSize = static_cast<size_t>(n);
    bool bRawWasCut = false;
    if (rawSize > kMaxRecordText) {
      rawSize = kMaxRecordText;
      bRawWasCut = true;
    }
    LogRecord record;
    std::string text;
    const char* name = source ? source : "";
    const size_t textStart =
        logimpl::BuildRecord(level, name, line, raw, rawSize, bRawWasCut, record, text);
    m_pImpl->Dispatch(record, name, text, textStart);
  } catch (...) {
    // Out of memory while logging: the record is lost, the caller is not.
  }
}

void CLogMessage::WriteLogMessage(const std::string& text, VekLogLevel level) {
  if (!IsEnabled(level)) return;
  try {
    LogRecord record;
    std::string line;
    const size_t textStart =
        logimpl::BuildRecord(level, nullptr, 0, text.data(), text.size(), false, record, line);
    m_pImpl->Dispatch(record, nullptr, line, textStart);
  } catch (...) {
  }
}

void CLogMessage::SetStderrLevel(int level) { m_pImpl->stderrOut.SetLevel(level); }

int CLogMessage::GetStderrLevel() const { return m_pImpl->stderrOut.Level(); }

bool CLogMessage::SetLogFile(const std::string& path, int level, uint64_t maxBytes,
                             unsigned maxFiles) {
  try {
    if (path.empty()) {
      m_pImpl->file.Close();
      return true;
    }
    std::string why;
    if (!m_pImpl->file.Open(path, level, maxBytes, maxFiles, why)) {
      VEK_LOG(VEK_LOG_ERROR, "cannot open log file %s: %s", path.c_str(), why.c_str());
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

void CLogMessage::AddSink(ILogSink* sink) {
  if (sink == nullptr) return;
  try {
    m_pImpl->sinks.Add(sink);
  } catch (...) {
  }
}

void CLogMessage::RemoveSink(ILogSink* sink) {
  // Taking the lock also waits for a Write() in progress, so the caller may destroy the sink
  // as soon as this returns.
  m_pImpl->sinks.Remove(sink);
}

bool CLogMessage::IsStderrJournal() const { return m_pImpl->stderrOut.IsJournal(); }

void CLogMessage::ConfigureFromEnvironment() {
  try {
    m_pImpl->stderrOut.DetectJournal();
    const logimpl::LogEnvironment settings = logimpl::ReadLogEnvironment();
    if (settings.bStderrLevel) SetStderrLevel(settings.nStderrLevel);
    if (!settings.strFile.empty()) SetLogFile(settings.strFile, settings.nFileLevel);
  } catch (...) {
  }
}

}  // namespace vek
