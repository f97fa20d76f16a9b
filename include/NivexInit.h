// Starting and stopping the library.
//
// vek::InitNivexCommon builds the path service (with rootPath as the installation root when it
// is not empty), reads domaincfg.ini of the global configuration directory into the domain
// configuration, and creates the HTTP service. It returns true, also when domaincfg.ini is
// missing or broken (the built-in defaults are then in force); false only when memory ran out
// during the start, and the library must then not be taken as started. The root need
// not exist: it is where the library looks for ROOT/globalcfg/domaincfg.ini, the identity file
// ui_ud and the CA file nivex.crt ("" finds the root from the distribution: /usr/local/nivex, or
// /var/opt/nivex on coreos and orbeno). Calling it again reuses both services, replaces the root
// when a new one is given and reads domaincfg.ini again over what setters left. It writes no log
// line of its own (the parse logs what it finds).
//
// vek::UninitNivexCommon releases the HTTP service (and the engine with it) and the path
// service. The domain configuration keeps its values for a later start.
// One stop undoes any number of starts; a stop without a start does nothing. The engine stays
// while another module of the agent holds it. No transfer may run while it stops, and nothing may
// use the HTTP service or the path service afterwards (until a new start). A CResourceMonitor is
// not part of the library's start and stop.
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
