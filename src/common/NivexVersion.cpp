// The run-time version: what the library was built as, whatever headers its caller used.
#include "NivexVersion.h"

namespace vek {

const char* GetNivexCommonVersion() { return NIVEX_COMMON_VERSION_STRING; }

unsigned int GetNivexCommonVersionNum() { return NIVEX_COMMON_VERSION_NUM; }

}  // namespace vek
