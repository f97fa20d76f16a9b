// Starting and stopping the library: the path service, the domain configuration with
// domaincfg.ini, and the HTTP service, in that order; released in the reverse order (the domain
// configuration lives until the process ends).
#include <string>

#include "GlobalDomainConfig.h"
#include "NivexInit.h"
#include "NivexPathInfo.h"
#include "common/NivexFileNames.h"
#include "common/NoThrow.h"
#include "common/SingletonRules.h"
#include "http/HttpWork.h"
#include "vek/LogMessage.h"

namespace {
constexpr char kLogSource[] = "NivexInit";
}  // namespace

namespace vek {

bool InitNivexCommon(const std::string& rootPath) {
  // Only an exhausted memory throws here; the caller must not take the library as started.
  return NIVEX_NO_THROW(kFailed, "InitNivexCommon", false, [&] {
    // An existing path service is reused without counting, so one stop undoes any number of
    // starts.
    CNivexPathInfo* paths = nivex::SingletonCreate<CNivexPathInfo>();
    if (!rootPath.empty()) {
      paths->SetNivexRootPath(rootPath);
    }

    // A missing or broken file leaves the built-in defaults in force; the parse logs what it
    // finds, so its result is not looked at here.
    CGlobalDomainConfig* domains = CGlobalDomainConfig::GetInstance();
    domains->ParseConfig(nivex::filenames::DomainCfgPath(paths->GetGlobalCfgPath()));

    nivex::SingletonCreate<CHttpWork>();
    return true;
  });
}

void UninitNivexCommon() {
  // The HTTP service releases the engine in its destructor.
  nivex::SingletonRelease<CHttpWork>();
  nivex::SingletonRelease<CNivexPathInfo>();
}

}  // namespace vek
