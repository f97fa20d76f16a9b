// A second module of the process, as another part of the agent would be: built against the
// library's public headers only, it reads (and, as a holder of the engine, writes) the
// singleton statics through the header, never through a copy of its own.
#include "nivexCommon.h"

#define PROBE_API extern "C" __attribute__((visibility("default")))

PROBE_API void* ProbeEngineInstance() { return CSingleton<vek::CHttpUtil>::m_pInstance; }
PROBE_API int32_t ProbeEngineRef() { return CSingleton<vek::CHttpUtil>::m_nRef; }
PROBE_API const void* ProbeEngineRefAddress() { return &CSingleton<vek::CHttpUtil>::m_nRef; }
PROBE_API void* ProbeHttpWorkInstance() { return CSingleton<CHttpWork>::m_pInstance; }
PROBE_API int32_t ProbeHttpWorkRef() { return CSingleton<CHttpWork>::m_nRef; }
PROBE_API IHttpInterface* ProbeGetHttpInstance() { return GetHttpInstance(); }

// Becomes a holder of the engine the way the library's HTTP service does.
PROBE_API void ProbeHoldEngine() {
  if (CSingleton<vek::CHttpUtil>::m_pInstance == nullptr) {
    CSingleton<vek::CHttpUtil>::m_pInstance = new vek::CHttpUtil();
  }
  ++CSingleton<vek::CHttpUtil>::m_nRef;
}

// Gives the hold up again, by the release rule of the singletons.
PROBE_API void ProbeReleaseEngine() {
  vek::CHttpUtil* engine = CSingleton<vek::CHttpUtil>::m_pInstance;
  if (engine == nullptr) {
    return;
  }
  if (CSingleton<vek::CHttpUtil>::m_nRef == 0 || --CSingleton<vek::CHttpUtil>::m_nRef == 0) {
    CSingleton<vek::CHttpUtil>::m_pInstance = nullptr;
    delete engine;
  }
}
