// A verified download from the servers that domaincfg.ini names, over HTTP or HTTPS.
//
//   domaincfg_download ROOT URL FILE
//
// The library reads ROOT/globalcfg/domaincfg.ini at the start (and again before a request when
// it changed), and on an HTTPS upgrade verifies the server against ROOT/globalcfg/nivex.crt.
// This program sets nothing in code: it shows what the file put in force, then downloads URL
// into FILE with the argument form of the download.
#include <cstdio>
#include <string>
#include <vector>

#include "nivexCommon.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT URL FILE\n", argv[0]);
    return 2;
  }
  vek::InitNivexCommon(argv[1]);

  // The path service: where the library looks for its files.
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  const std::string cfg = paths->GetGlobalCfgPath() + "/domaincfg.ini";
  CGlobalDomainConfig* domains = CGlobalDomainConfig::GetInstance();
  std::printf("%s: %s\n", cfg.c_str(),
              domains->IsDomaincfgCurrent(cfg) ? "read" : "missing or unreadable");

  std::vector<std::string> servers;
  domains->GetHttpSrvDomain(servers, /*withDefault*/ true);
  std::printf("servers, in the order tried:");
  for (const std::string& server : servers) std::printf(" %s", server.c_str());
  IHttpInterface* http = GetHttpInstance();
  std::printf("\nHTTPS upgrade: %s\n", domains->IsEnableHttps() ? "on" : "off");
  if (domains->IsEnableHttps()) std::printf("CA file: %s\n", http->GetCertPath().c_str());

  // Argument order: URL, FILE, time limit (ms), MD5 check, server list, certificate.
  const bool ok = http->DownLoadFile(argv[2], argv[3], 30000, /*checkMd5*/ true,
                                     /*useSrvDomain*/ true, /*useCert*/ true);
  std::printf("%s %s\n",
              ok ? "verified and saved:" : "download failed (see the log lines):", argv[3]);
  vek::UninitNivexCommon();
  return ok ? 0 : 1;
}
