// Starting and stopping the library: the path service, the domain configuration with
// domaincfg.ini, and the HTTP service, in that order; released in the reverse order (the domain
// configuration lives until the process ends).
#include <exception>
#include <string>

#include "GlobalDomainConfig.h"
#include "NivexInit.h"
#include "NivexPathInfo.h"
#include "common/SingletonRules.h"
#include "http/HttpWork.h"
#include "vek/LogMessage.h"

namespace vek {

namespace {
constexpr const char kSource[] = "NivexInit";
}  // namespace

bool InitNivexCommon(const std::string& rootPath) {
  try {
    // An existing path service is reused without counting, so one stop undoes any number of
    // starts.
    CNivexPathInfo* paths = nivex::SingletonCreate<CNivexPathInfo>();
    if (!rootPath.empty()) {
      paths->SetNivexRootPath(rootPath);
    }

    // A missing or broken file leaves the built-in defaults in force; the parse logs what it
    // finds, so its result is not looked at here.
    CGlobalDomainConfig* domains = CGlobalDomainConfig::GetInstance();
    domains->ParseConfig(paths->GetGlobalCfgPath() + "/domaincfg.ini");

    nivex::SingletonCreate<CHttpWork>();
    return true;
  } catch (const std::exception& e) {
    // Only an exhausted memory gets here; the caller must not take the library as started.
    CLogMessage::GetInstance()->log(VEK_LOG_ERROR, kSource, __LINE__, "InitNivexCommon failed: %s",
                                    e.what());
  } catch (...) {
    CLogMessage::GetInstance()->log(VEK_LOG_ERROR, kSource, __LINE__, "InitNivexCommon failed");
  }
  return false;
}

void UninitNivexCommon() {
  // The HTTP service releases the engine in its destructor.
  nivex::SingletonRelease<CHttpWork>();
  nivex::SingletonRelease<CNivexPathInfo>();
}

}  // namespace vek
