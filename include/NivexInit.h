// Starting and stopping the library.
//
// vek::InitNivexCommon builds the path service (with rootPath as the installation root when it
// is not empty), reads domaincfg.ini of the global configuration directory into the domain
// configuration, and creates the HTTP service. It returns true, also when domaincfg.ini is
// missing or broken (the built-in defaults are then in force); false only when memory ran out
// during the start, and the library must then not be taken as started. Calling it again is
// harmless.
//
// vek::UninitNivexCommon releases the HTTP service (and the engine with it) and the path
// service. The domain configuration keeps its values for a later start.
//
// Neither is thread-safe: start the library before other threads use it, stop it after they
// are done.
#pragma once

#include <string>

#include "NivexExport.h"

namespace vek {

NIVEX_API bool InitNivexCommon(const std::string& rootPath);
NIVEX_API void UninitNivexCommon();

}  // namespace vek
