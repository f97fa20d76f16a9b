// Export macro of libnivexCommon. Everything without it has hidden visibility.
#pragma once

// The platform libraries' export header, which also stops a compiler older than C++17 with
// one clear error.
#include "vek/VekExport.h"

#define NIVEX_API __attribute__((visibility("default")))
