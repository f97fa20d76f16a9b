// The path service: one root directory, set by the caller or found from the distribution.
#include "NivexPathInfo.h"

#include "vek/OSInfo.h"

namespace vek {

namespace {

constexpr const char kRootOnImmutableHosts[] = "/var/opt/nivex";
constexpr const char kRootDefault[] = "/usr/local/nivex";
constexpr const char kClientDir[] = "/nivex_client";
constexpr const char kGlobalCfgDir[] = "/globalcfg";

// The root that the distribution implies. Only the exact ids count: a distribution that spells
// its id differently is another distribution.
std::string RootForDistribution() {
  std::string id;
  std::string other;
  COSInfo::GetLinuxOSInfo(id, other);
  if (id == "coreos" || id == "orbeno") return kRootOnImmutableHosts;
  return kRootDefault;
}

}  // namespace

CNivexPathInfo::CNivexPathInfo() = default;
CNivexPathInfo::~CNivexPathInfo() = default;

// Only running out of memory can make these throw; the caller then sees an empty path rather
// than an exception.

void CNivexPathInfo::SetNivexRootPath(const std::string& path) {
  try {
    CWriteLockUtil guard(m_rwLock);
    m_strRootPath = path;
  } catch (...) {
  }
}

std::string CNivexPathInfo::GetNivexRootPath() {
  try {
    {
      CReadLockUtil guard(m_rwLock);
      if (!m_strRootPath.empty()) return m_strRootPath;
    }
    // The file is read with no lock held; two threads asking at once both store the same root.
    std::string root = RootForDistribution();
    SetNivexRootPath(root);
    return root;
  } catch (...) {
    return std::string();
  }
}

std::string CNivexPathInfo::GetNivexClientPath() {
  try {
    return GetNivexRootPath() + kClientDir;
  } catch (...) {
    return std::string();
  }
}

std::string CNivexPathInfo::GetGlobalCfgPath() {
  try {
    return GetNivexRootPath() + kGlobalCfgDir;
  } catch (...) {
    return std::string();
  }
}

}  // namespace vek
