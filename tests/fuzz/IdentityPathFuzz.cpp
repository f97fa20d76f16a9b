// Where the identity file is looked for: the path service finds the installation root from the
// distribution id of the os-release file (an outside file of the host) unless the caller set
// one. On arbitrary os-release content the identity file is always one of the two fixed places,
// and the id that chose it is what the file's last "ID=" line says.
//
// Input: the os-release file's content.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "NivexPathInfo.h"
#include "Singleton.h"
#include "vek/OSInfo.h"

namespace {

std::string g_strPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_strPath = std::string(shm) + "/nivex-fuzz-os-release-" + std::to_string(getpid());
  vek::COSInfo::SetOsReleasePath(g_strPath);
  std::atexit([] {
    vek::COSInfo::SetOsReleasePath("");
    unlink(g_strPath.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(g_strPath, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string id = "stale", other = "stale";
  const bool ok = vek::COSInfo::GetLinuxOSInfo(id, other);
  if (!ok) {
    FUZZ_CHECK(id.empty() && other.empty());
  } else {
    FUZZ_CHECK(!id.empty());
    FUZZ_CHECK(id.find('\n') == std::string::npos);
    // Quotes and escapes are taken off, nothing is added.
    for (char c : id) FUZZ_CHECK(text.find(c) != std::string::npos);
  }

  {
    // A path service of its own, without a caller's root, as on a host where the library was
    // started without one. Its singleton base makes it the instance while it lives.
    vek::CNivexPathInfo paths;
    const std::string cfg = paths.GetGlobalCfgPath();
    const bool immutable = ok && (id == "coreos" || id == "orbeno");
    FUZZ_CHECK(cfg == (immutable ? "/var/opt/nivex/globalcfg" : "/usr/local/nivex/globalcfg"));
    FUZZ_CHECK(paths.GetNivexRootPath() + "/globalcfg" == cfg);
  }
  CSingleton<vek::CNivexPathInfo>::m_pInstance = nullptr;
  return 0;
}
