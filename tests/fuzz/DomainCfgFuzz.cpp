// domaincfg.ini parsing on arbitrary file content: CGlobalDomainConfig::ParseConfig on a file
// written from the input, into a store of its own for every input (the process-wide store would
// carry one input's domains into the next).
//
// What must hold whatever the file says: nothing is invented (every stored domain and the proxy
// host are texts of the file), no list entry is empty or holds a bar or a line break, the
// modify lock-in is honoured only with both lists set, a stored port is positive (or the
// default -1), and a file that was just parsed does not count as changed.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "GlobalDomainConfig.h"

// Friend of the store: builds private instances and reads what no getter hands out.
class CGlobalDomainConfigTestPeer {
 public:
  static CGlobalDomainConfig* Make() { return new CGlobalDomainConfig(); }
  static void Destroy(CGlobalDomainConfig* config) { delete config; }
  static std::vector<std::string> Configured(CGlobalDomainConfig& c, bool http) {
    std::vector<std::string> out;
    if (http) {
      c.GetHttpSrvDomain(out, false);
    } else {
      c.GetTcpSrvDomain(out, false);
    }
    return out;
  }
};

namespace {

std::string g_strPath;

bool IsPlainEntry(const std::string& entry) {
  return !entry.empty() && entry.find_first_of("|\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  const char* shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  g_strPath = std::string(shm) + "/nivex-fuzz-domaincfg-" + std::to_string(getpid()) + ".ini";
  std::atexit([] { unlink(g_strPath.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(g_strPath, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::unique_ptr<CGlobalDomainConfig, void (*)(CGlobalDomainConfig*)> store(
      CGlobalDomainConfigTestPeer::Make(), &CGlobalDomainConfigTestPeer::Destroy);

  const bool ok = store->ParseConfig(g_strPath);
  const std::vector<std::string> http = CGlobalDomainConfigTestPeer::Configured(*store, true);
  const std::vector<std::string> tcp = CGlobalDomainConfigTestPeer::Configured(*store, false);
  if (!ok) {
    // Nothing of a refused file is applied.
    FUZZ_CHECK(http.empty() && tcp.empty());
    FUZZ_CHECK(store->GetSock5ProxyHost().empty() && store->GetSock5ProxyPort() == -1);
    return 0;
  }
  for (const auto& list : {http, tcp}) {
    for (const auto& domain : list) {
      FUZZ_CHECK(IsPlainEntry(domain));
      FUZZ_CHECK(text.find(domain) != std::string::npos);
    }
  }
  if (store->IsDisableModifyDomain()) FUZZ_CHECK(!http.empty() && !tcp.empty());
  const std::string host = store->GetSock5ProxyHost();
  if (!host.empty()) FUZZ_CHECK(text.find(host) != std::string::npos);
  const int port = store->GetSock5ProxyPort();
  FUZZ_CHECK(port == -1 || port > 0);
  // With defaults: the configured domains come first.
  std::vector<std::string> withDefaults;
  if (store->GetHttpSrvDomain(withDefaults, true)) {
    FUZZ_CHECK(withDefaults.size() >= http.size());
    for (size_t i = 0; i < http.size(); ++i) FUZZ_CHECK(withDefaults[i] == http[i]);
  }

  // The same file again: unchanged since the parse, so no check reports it.
  FUZZ_CHECK(!store->CheckDomaincfg(g_strPath));
  // Parsed a second time, the lists may only keep their domains (merging what is there already
  // adds nothing new).
  FUZZ_CHECK(store->ParseConfig(g_strPath));
  FUZZ_CHECK(CGlobalDomainConfigTestPeer::Configured(*store, true).size() == http.size());
  FUZZ_CHECK(CGlobalDomainConfigTestPeer::Configured(*store, false).size() == tcp.size());
  return 0;
}
