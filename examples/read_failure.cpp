// What a failed download tells: the record's codes, the thread's last error and the log lines.
//
//   read_failure ROOT URL FILE
//
// Downloads URL into FILE from the URL's own host (verified against URL.md5) and prints what
// the library reports: nHttpCode (the final HTTP status, 0 without an answer), nCurlCode
// (libcurl's result code, 0 when the transfer itself worked), nFileErrorCode (the errno of a
// failed write of FILE, -1 otherwise), the thread's last error code, and the log records of
// levels 1 to 3, caught by a sink. docs/troubleshooting.md reads them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nivexCommon.h"
#include "vek/LogMessage.h"
#include "vek/ToolUtil.h"

namespace {

// Keeps the records of levels 1 to 3. Write() runs under the logger's lock: it must not log.
class CFailureLines : public vek::ILogSink {
 public:
  int GetLevel() const override { return vek::VEK_LOG_WARN; }
  void Write(const vek::LogRecord& record, const std::string&) override {
    m_vecLines.push_back("[" + std::to_string(record.eLevel) + "] " + record.strSource + ": " +
                         record.strText);
  }
  std::vector<std::string> m_vecLines;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT URL FILE\n", argv[0]);
    return 2;
  }
  vek::InitNivexCommon(argv[1]);
  vek::CLogMessage* log = vek::CLogMessage::GetInstance();
  log->SetStderrLevel(0);  // the sink prints them instead
  CFailureLines lines;
  log->AddSink(&lines);

  IHttpInterface* http = GetHttpInstance();
  http->SetHttpsConf(false);
  // Flags: server list (off: one attempt on the URL's own host), certificate, MD5 check.
  HttpRequestInfo request(argv[2], 10000, /*useSrvDomain*/ false, true, true, argv[3]);
  const bool ok = http->DownLoadFileWithErrCode(request);
  const int lastError = vek::CToolUtil::GetLastErrorCode();  // read before any other call
  log->RemoveSink(&lines);

  std::printf("result: %s\n", ok ? "verified and saved" : "failed");
  std::printf("nHttpCode %d, nCurlCode %d, nFileErrorCode %d\n", request.nHttpCode,
              request.nCurlCode, request.nFileErrorCode);
  std::printf("last error %d (%s)\n", lastError, std::strerror(lastError));
  std::printf("bMd5Verified %s\n", request.bMd5Verified ? "true" : "false");
  for (const std::string& line : lines.m_vecLines) std::printf("log %s\n", line.c_str());
  vek::UninitNivexCommon();
  return ok ? 0 : 1;
}
