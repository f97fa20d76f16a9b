// A program outside the tree, built against an installed copy of the library (by
// pkg-config alone or by find_package): it starts and stops the library, reaches its services
// and the two platform libraries, and checks that the library it runs with is the one whose
// headers it was built with.
#include <cstdio>
#include <cstring>
#include <string>

#include "nivexCommon.h"
#include "vek/AlgorithmUtil.h"
#include "vek/LogMessage.h"

#if defined(NIVEX_CONSUMER_CXX20) && __cplusplus < 202002L
#error "the library's flags lowered the consumer's C++ standard"
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string root = argv[1];
  vek::CLogMessage::GetInstance()->SetStderrLevel(0);
  if (std::strcmp(vek::GetNivexCommonVersion(), NIVEX_COMMON_VERSION_STRING) != 0 ||
      vek::GetNivexCommonVersionNum() != NIVEX_COMMON_VERSION_NUM) {
    return 7;
  }
  if (!vek::InitNivexCommon(root)) return 3;
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  if (paths == nullptr || paths->GetGlobalCfgPath() != root + "/globalcfg") return 4;
  if (GetHttpInstance() == nullptr) return 5;
  const std::string md5 = vek::CAlgorithmUtil::toHex(vek::CAlgorithmUtil::GetBufferMD5("abc"));
  vek::UninitNivexCommon();
  std::printf("%s %s\n", vek::GetNivexCommonVersion(), md5.c_str());
  return md5 == "900150983cd24fb0d6963f7d28e17f72" ? 0 : 6;
}
