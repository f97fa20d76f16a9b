// One DownLoadFile (argument form, MD5 checked, on the URL's own host over plain HTTP) in a process
// of its own, so that the peak memory it reports is the download's and nothing else's. Run by
// StreamedDownloadTest:
//
//   http_streamed_child URL TARGET [MAX_BODY_BYTES]
//
// MAX_BODY_BYTES, when given, is the engine's limit of answers held in memory (default: the
// engine's own). Prints "ok=<0|1> hwm_kib=<VmHWM of the process at the end>" and exits 0 when
// the download succeeded.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "GlobalDomainConfig.h"
#include "IHttpInterface.h"
#include "NivexInit.h"
#include "Singleton.h"
#include "support/TempDir.h"
#include "vek/HttpUtil.h"
#include "vek/LogMessage.h"

namespace {

long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = key;
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s URL TARGET [MAX_BODY_BYTES]\n", argv[0]);
    return 2;
  }
  nivextest::TempDir root;
  vek::CLogMessage::GetInstance()->SetStderrLevel(2);
  if (root.Path().empty() || !vek::InitNivexCommon(root.Path())) return 2;
  // The test's server speaks plain HTTP.
  CGlobalDomainConfig::GetInstance()->SetEnableHttps(false);
  vek::CHttpUtil* engine = CSingleton<vek::CHttpUtil>::m_pInstance;
  if (argc == 4 &&
      (engine == nullptr || !engine->SetMaxBodyBytes(std::strtoull(argv[3], nullptr, 10)))) {
    return 2;
  }
  const bool ok = GetHttpInstance()->DownLoadFile(argv[1], argv[2], 300000, true, false, false);
  const long hwm = StatusKiB("VmHWM:");
  vek::UninitNivexCommon();
  std::printf("ok=%d hwm_kib=%ld\n", ok ? 1 : 0, hwm);
  return ok ? 0 : 1;
}
