// The process's logger: levels, standard error, a log file and a sink of your own.
//
//   logger LOGFILE
//
// Every part of the library logs through vek::CLogMessage::GetInstance(), one record a line.
// A record reaches a destination when its level is at or below that destination's threshold:
// 1 fatal, 2 error, 3 warning (refusals, breaches, failed attempts), 4 info (progress), 5 debug,
// 6 trace. Standard error shows levels 1 to 3 unless the process says otherwise.
#include <cstdio>
#include <string>

#include "nivexCommon.h"
#include "vek/LogMessage.h"

namespace {

// VEK_LOG names the calling unit by this constant.
constexpr char kLogSource[] = "LoggerExample";

// Counts what reaches it. Write() runs under the logger's lock, so it must not log itself.
class CCountingSink : public vek::ILogSink {
 public:
  int GetLevel() const override { return vek::VEK_LOG_DEBUG; }
  void Write(const vek::LogRecord& record, const std::string& line) override {
    ++m_nRecords;
    if (record.eLevel <= vek::VEK_LOG_WARN) m_strLastWarning = line;
  }
  int m_nRecords = 0;
  std::string m_strLastWarning;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOGFILE\n", argv[0]);
    return 2;
  }
  vek::CLogMessage* log = vek::CLogMessage::GetInstance();
  log->SetStderrLevel(vek::VEK_LOG_ERROR);  // standard error: levels 1 and 2 only
  // Appends; beyond 1 MiB the file becomes LOGFILE.1 (and so on, two kept) and a new one starts.
  if (!log->SetLogFile(argv[1], vek::VEK_LOG_INFO, 1024 * 1024, 2)) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  CCountingSink sink;
  log->AddSink(&sink);  // stays ours: removed before it goes

  VEK_LOG(vek::VEK_LOG_INFO, "starting, %d sinks besides standard error", 2);
  VEK_LOG(vek::VEK_LOG_WARN, "a warning with an escaped line break:\nsecond half");
  VEK_LOG(vek::VEK_LOG_DEBUG, "debug detail, in the sink only");
  VEK_LOG(vek::VEK_LOG_TRACE, "trace, nowhere");
  log->WriteLogMessage("a fixed text, without source and line", vek::VEK_LOG_INFO);

  log->RemoveSink(&sink);
  log->SetLogFile("", vek::VEK_LOG_INFO);  // an empty path closes the file
  std::printf("the sink received %d records; the last warning:\n%s\n", sink.m_nRecords,
              sink.m_strLastWarning.c_str());
  return 0;
}
