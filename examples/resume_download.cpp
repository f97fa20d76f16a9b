// A resumable download, called again after an interruption.
//
//   resume_download ROOT URL FILE [TIMEOUT_MS]
//
// DownloadFileWithResumable continues FILE where an earlier call (or a copy of the first bytes)
// left it: it asks for "Range: bytes=<size of FILE>-" and appends. A failed call keeps what
// arrived, so the next call goes on from there; this program calls it up to five times. Once
// the file is whole it is checked against URL.md5 (a file that does not match is removed).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nivexCommon.h"

namespace {

long long SizeOf(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s ROOT URL FILE [TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[2], file = argv[3];
  const unsigned timeout = argc == 5 ? std::strtoul(argv[4], nullptr, 10) : 30000;
  vek::InitNivexCommon(argv[1]);
  std::string host, path;
  ParseUrl(url, host, path);
  CGlobalDomainConfig::GetInstance()->SetHttpSrvDomain({host}, SET_DOMAIN_REPLACE);
  CGlobalDomainConfig::GetInstance()->DisableDefaultDomain();
  GetHttpInstance()->SetHttpsConf(false);

  bool ok = false;
  for (int call = 1; call <= 5 && !ok; ++call) {
    const long long before = SizeOf(file);
    // Flags: server list, certificate, MD5 check. A fresh record for every call.
    HttpRequestInfo request(url, timeout, true, true, true, file);
    // Exported beside IHttpInterface, whose table of operations cannot grow.
    ok = DownloadFileWithResumable(request);
    std::printf("call %d: %lld bytes before, %lld after: %s (HTTP %d, curl code %d)\n", call,
                before < 0 ? 0 : before, SizeOf(file) < 0 ? 0 : SizeOf(file),
                ok ? "complete" : "interrupted", request.nHttpCode, request.nCurlCode);
    if (ok) std::printf("MD5 %s verified\n", request.strMd5.c_str());
  }
  vek::UninitNivexCommon();
  return ok ? 0 : 1;
}
