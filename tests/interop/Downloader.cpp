// Helper of the interop tests: one download of the library in a process of its own, through the
// exported interface as an agent makes it, for a test that kills it in the middle. The URL's own
// host is used (no server list), without MD5 check.
//
// Usage: interop_downloader ROOT KIND URL FILE, KIND one of memory (DownLoadFileWithErrCode),
// range (DownLoadRangeFile), max-speed (DownLoadFileWithMaxSpeed), resume
// (DownloadFileWithResumable), naked (DownLoadNakedFile). Exit status 0 on success, 1 on failure,
// 2 on a bad command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "IHttpInterface.h"
#include "NivexInit.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROOT KIND URL FILE\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[2];
  if (!vek::InitNivexCommon(argv[1])) return 1;
  IHttpInterface* http = GetHttpInstance();
  HttpRequestInfo request(argv[3], 120000, false, true, false, argv[4]);
  bool ok = false;
  if (kind == "memory") {
    ok = http->DownLoadFileWithErrCode(request);
  } else if (kind == "range") {
    ok = http->DownLoadRangeFile(request);
  } else if (kind == "max-speed") {
    ok = http->DownLoadFileWithMaxSpeed(request);
  } else if (kind == "resume") {
    ok = DownloadFileWithResumable(request);
  } else if (kind == "naked") {
    ok = http->DownLoadNakedFile(request);
  } else {
    std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
    vek::UninitNivexCommon();
    return 2;
  }
  vek::UninitNivexCommon();
  return ok ? 0 : 1;
}
