// A verified download from a server of your own, set up in code.
//
//   first_download ROOT URL FILE
//
// ROOT: an installation root of your own; the library looks for ROOT/globalcfg/domaincfg.ini
// (not needed here). URL: a file on your server, such as http://127.0.0.1:8080/pkg/agent.bin,
// which also serves URL.md5 (the hexadecimal MD5 of the file). FILE: where the verified copy goes.
// docs/getting-started.md walks through it.
#include <cstdio>
#include <string>

#include "nivexCommon.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT URL FILE\n", argv[0]);
    return 2;
  }
  const std::string url = argv[2];
  vek::InitNivexCommon(argv[1]);

  // Every transfer replaces the URL's host by the configured servers, tried in turn. Make the
  // URL's own host the only one: the built-in defaults are placeholders that resolve nowhere.
  std::string host, path;
  ParseUrl(url, host, path);
  CGlobalDomainConfig* domains = CGlobalDomainConfig::GetInstance();
  domains->SetHttpSrvDomain({host}, SET_DOMAIN_REPLACE);
  domains->DisableDefaultDomain();

  IHttpInterface* http = GetHttpInstance();
  http->SetHttpsConf(false);  // on by default: http:// URLs would be sent as https://

  // The constructor's flags come in this order: server list, certificate, MD5 check.
  HttpRequestInfo request(url, 30000, /*useSrvDomain*/ true, /*useCert*/ true,
                          /*checkMd5*/ true, argv[3]);
  const bool ok = http->DownLoadFileWithErrCode(request);
  if (ok) {
    std::printf("downloaded %s\n  from %s (HTTP %d)\n  MD5 %s verified\n  saved as %s\n",
                url.c_str(), request.strUrl.c_str(), request.nHttpCode, request.strMd5.c_str(),
                request.strFilePath.c_str());
  } else {
    std::printf("download failed: HTTP %d, curl code %d, file error %d\n", request.nHttpCode,
                request.nCurlCode, request.nFileErrorCode);
    std::printf("the log lines above say why; see docs/troubleshooting.md\n");
  }
  vek::UninitNivexCommon();
  return ok ? 0 : 1;
}
