// Where the agent is installed.
//
// One root directory, set by the caller (vek::InitNivexCommon) or found from the Linux
// distribution on first use: "/var/opt/nivex" on coreos and orbeno, "/usr/local/nivex" on every
// other distribution. The client and global configuration directories are the root followed by
// "/nivex_client" and "/globalcfg", computed on every call; nothing is normalised, so a root
// with a trailing slash gives a double slash.
//
// The one instance is CSingleton<vek::CNivexPathInfo>::m_pInstance, created by
// vek::InitNivexCommon. Every operation is thread-safe and never fails.
#pragma once

#include <string>

#include "NivexExport.h"
#include "Singleton.h"
#include "vek/MutexUtil.h"

namespace vek {

class NIVEX_API CNivexPathInfo : public CSingleton<CNivexPathInfo> {
 public:
  CNivexPathInfo();
  ~CNivexPathInfo() override;

  // Stores path as the root, also an empty one (the next GetNivexRootPath finds it again).
  void SetNivexRootPath(const std::string& path) VEK_EXCLUDES(m_rwLock);
  std::string GetNivexRootPath() VEK_EXCLUDES(m_rwLock);
  std::string GetNivexClientPath();
  std::string GetGlobalCfgPath();

 private:
  std::string m_strRootPath VEK_GUARDED_BY(m_rwLock);
  vek::CReadWriteLockUtil m_rwLock;
};

}  // namespace vek
