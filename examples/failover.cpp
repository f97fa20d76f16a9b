// Several servers: failover, the stage callback and the remembered server.
//
//   failover ROOT URL SERVER...
//
// The servers (host:port) replace the URL's host in turn until one delivers content that
// matches its ".md5" companion. A stage callback hears of every attempt that failed; the server
// that delivered is remembered and tried first by the next request. URL is fetched twice.
#include <cstdio>
#include <string>
#include <vector>

#include "nivexCommon.h"

namespace {

// Called on the requesting thread after each failed attempt, with no lock of the library held.
void OnAttemptFailed(uintptr_t context, std::string& server, HttpRequestInfo& request) {
  int* failures = reinterpret_cast<int*>(context);
  ++*failures;
  const char* why = request.nCurlCode != 0         ? "no complete answer"
                    : request.nHttpCode / 100 != 2 ? "an HTTP error"
                                                   : "content that failed its MD5 check";
  std::printf("  attempt on %s failed, %s (HTTP %d, curl code %d)\n", server.c_str(), why,
              request.nHttpCode, request.nCurlCode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ROOT URL SERVER...\n", argv[0]);
    return 2;
  }
  vek::InitNivexCommon(argv[1]);
  CGlobalDomainConfig* domains = CGlobalDomainConfig::GetInstance();
  domains->SetHttpSrvDomain(std::vector<std::string>(argv + 3, argv + argc), SET_DOMAIN_REPLACE);
  domains->DisableDefaultDomain();
  IHttpInterface* http = GetHttpInstance();
  http->SetHttpsConf(false);

  bool ok = true;
  for (int round = 1; round <= 2 && ok; ++round) {
    int failures = 0;
    HttpRequestStageInfo stage;
    stage.pContext = reinterpret_cast<uintptr_t>(&failures);
    stage.pfnStageCallback = &OnAttemptFailed;
    // An empty FILE: into memory. Flags: server list, certificate, MD5 check.
    HttpRequestInfo request(argv[2], 10000, true, true, true, "");
    request.pStageInfo = &stage;
    std::printf("round %d, remembered server: %s\n", round,
                http->GetCachedGetDomain().empty() ? "none" : http->GetCachedGetDomain().c_str());
    ok = http->DownLoadBuffer(request);
    if (ok) {
      std::printf("  delivered by %s after %d failed attempts: %zu bytes, MD5 %s\n",
                  request.strUrl.c_str(), failures, request.strResponse.size(),
                  request.strMd5.c_str());
    } else {
      std::printf("  every server failed\n");
    }
  }
  // Requests on which every server failed, since the last call (which resets it).
  std::printf("failed requests: %u\n", http->GetFailCount());
  vek::UninitNivexCommon();
  return ok ? 0 : 1;
}
