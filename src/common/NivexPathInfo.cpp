// The path service: one root directory, set by the caller or found from the distribution.
#include "NivexPathInfo.h"

#include "common/NivexFileNames.h"
#include "common/NoThrow.h"
#include "vek/OSInfo.h"

namespace {

constexpr char kLogSource[] = "NivexPathInfo";
constexpr const char kRootOnImmutableHosts[] = "/var/opt/nivex";
constexpr const char kRootDefault[] = "/usr/local/nivex";

}  // namespace

namespace nivex {
namespace {

// The root that the distribution implies. Only the exact ids count: a distribution that spells
// its id differently is another distribution.
std::string RootForDistribution() {
  std::string id;
  std::string other;
  vek::COSInfo::GetLinuxOSInfo(id, other);
  if (id == "coreos" || id == "orbeno") return kRootOnImmutableHosts;
  return kRootDefault;
}

}  // namespace
}  // namespace nivex

namespace vek {

CNivexPathInfo::CNivexPathInfo() = default;
CNivexPathInfo::~CNivexPathInfo() = default;

// Only running out of memory can make these throw; the caller then sees an empty path rather
// than an exception, and no log line (the paths go into log lines themselves).

void CNivexPathInfo::SetNivexRootPath(const std::string& path) {
  NIVEX_NO_THROW(kSilent, "SetNivexRootPath", false, [&] {
    CWriteLockUtil guard(m_rwLock);
    m_strRootPath = path;
    return true;
  });
}

std::string CNivexPathInfo::GetNivexRootPath() {
  return NIVEX_NO_THROW(kSilent, "GetNivexRootPath", std::string(), [&] {
    {
      CReadLockUtil guard(m_rwLock);
      if (!m_strRootPath.empty()) return m_strRootPath;
    }
    // The file is read with no lock held; two threads asking at once both store the same root.
    std::string root = nivex::RootForDistribution();
    SetNivexRootPath(root);
    return root;
  });
}

std::string CNivexPathInfo::GetNivexClientPath() {
  return NIVEX_NO_THROW(kSilent, "GetNivexClientPath", std::string(),
                        [&] { return nivex::filenames::ClientDir(GetNivexRootPath()); });
}

std::string CNivexPathInfo::GetGlobalCfgPath() {
  return NIVEX_NO_THROW(kSilent, "GetGlobalCfgPath", std::string(),
                        [&] { return nivex::filenames::GlobalCfgDir(GetNivexRootPath()); });
}

}  // namespace vek
