// CHttpWork: construction and destruction (with the engine's holder count), the settings and
// queries of the interface, the URL functions, the identity for the request header, the stage
// helpers, and the access functions of the singleton. The transfers live in the other
// HttpXxx.cpp units.
#include "http/HttpWork.h"

#include <exception>
#include <string>
#include <utility>

#include "GlobalDomainConfig.h"
#include "NivexInfo.h"
#include "NivexPathInfo.h"
#include "NivexVersion.h"
#include "common/NivexFileNames.h"
#include "common/NoThrow.h"
#include "common/SingletonRules.h"
#include "http/HttpUrl.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/StringUtil.h"

namespace {

constexpr char kLogSource[] = "HttpWork";
// The identity header goes to the origin a request was prepared for, never on to another that a
// server redirects to.
constexpr const char kUuidHeaderName[] = "x-nivex-uuid";

}  // namespace

HttpRequestInfo::HttpRequestInfo(const std::string& url, unsigned int timeout, bool useSrvDomain,
                                 bool useCert, bool checkMd5, const std::string& filePath) {
  strUrl = url;
  nTimeout = timeout;
  bUseSrvDomain = useSrvDomain;
  bUseCert = useCert;
  bCheckMd5 = checkMd5;
  strFilePath = filePath;
}

CHttpWork::CHttpWork() : m_bCheckDomaincfg(true), m_bDisableCheckDomaincfg(false), m_nFailCount(0) {
  // One engine serves every CHttpWork of the process (and the agent's other modules, which
  // share the exported holder): each object built counts as one more holder.
  if (CSingleton<vek::CHttpUtil>::m_pInstance == nullptr) {
    try {
      CSingleton<vek::CHttpUtil>::m_pInstance = new vek::CHttpUtil();
    } catch (...) {
      // The base part already made this half-built object the instance; it must not stay
      // behind as a dangling pointer when construction fails.
      CSingleton<CHttpWork>::m_pInstance = nullptr;
      CSingleton<CHttpWork>::m_nRef = 0;
      throw;
    }
  }
  ++CSingleton<vek::CHttpUtil>::m_nRef;
  // Added to the process's list, beside what other components of the process bound there.
  vek::CHttpUtil::AddHostBoundHeaders({kUuidHeaderName});
  vek::CHttpUtil::SetUserAgent(std::string("nivexCommon/") + NIVEX_COMMON_VERSION_STRING);
}

CHttpWork::~CHttpWork() { nivex::SingletonRelease<vek::CHttpUtil>(); }

bool CHttpWork::SetHttpsConf(bool enable) {
  // The switch belongs to the domain configuration: it is process-wide.
  CGlobalDomainConfig::GetInstance()->SetEnableHttps(enable);
  return true;
}

void CHttpWork::CleanHttpCache() {
  SetCachedGetDomain(std::string());
  SetCachedPostDomain(std::string());
}

std::string CHttpWork::RemoveProtocol(const std::string& url) {
  // Only the leading scheme goes (in any letter case): a URL carried inside the query is data
  // and stays as it is.
  return NIVEX_NO_THROW(kFailed, "RemoveProtocol", std::string(),
                        [&]() -> std::string { return nivex::WithoutScheme(url); });
}

bool CHttpWork::SetCertPath(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  return NIVEX_NO_THROW(kFailed, "SetCertPath", false, [&]() {
    vek::CWriteLockUtil guard(m_rwLock);
    m_strCertPath = path;
    return true;
  });
}

std::string CHttpWork::GetCertPath() {
  return NIVEX_NO_THROW(kFailed, "GetCertPath", std::string(), [&]() -> std::string {
    {
      vek::CReadLockUtil guard(m_rwLock);
      if (!m_strCertPath.empty()) {
        return m_strCertPath;
      }
    }
    // The default follows the current root, so it is computed on each call and never stored.
    // Without the path service (library not started) there is no directory to name.
    vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
    if (paths == nullptr) {
      return std::string();
    }
    return nivex::filenames::DefaultCertPath(paths->GetGlobalCfgPath());
  });
}

void CHttpWork::DisableCheckDomaincfg() {
  m_bDisableCheckDomaincfg = true;
  m_bCheckDomaincfg = false;
}

void CHttpWork::EnableCheckDomaincfg() {
  m_bDisableCheckDomaincfg = false;
  m_bCheckDomaincfg = true;
}

unsigned int CHttpWork::GetFailCount() {
  // One exchange, so that a failure counted between a read and a reset is never lost.
  return m_nFailCount.exchange(0);
}

// A remembered server that remember_server_seconds has forgotten by now reads as none.
std::string CHttpWork::GetCachedGetDomain() {
  return NIVEX_NO_THROW(kFailed, "GetCachedGetDomain", std::string(), [&]() {
    return RememberedServer(&CHttpWork::m_strCachedGetDomain, &CHttpWork::m_nCachedGetSinceMs,
                            CurrentFailoverSettings(), false);
  });
}

std::string CHttpWork::GetCachedPostDomain() {
  return NIVEX_NO_THROW(kFailed, "GetCachedPostDomain", std::string(), [&]() {
    return RememberedServer(&CHttpWork::m_strCachedPostDomain, &CHttpWork::m_nCachedPostSinceMs,
                            CurrentFailoverSettings(), false);
  });
}

void CHttpWork::SetCachedGetDomain(const std::string& domain) {
  NIVEX_NO_THROW(kFailed, "SetCachedGetDomain", false, [&]() {
    RememberServer(&CHttpWork::m_strCachedGetDomain, &CHttpWork::m_nCachedGetSinceMs, domain);
    return true;
  });
}

void CHttpWork::SetCachedPostDomain(const std::string& domain) {
  NIVEX_NO_THROW(kFailed, "SetCachedPostDomain", false, [&]() {
    RememberServer(&CHttpWork::m_strCachedPostDomain, &CHttpWork::m_nCachedPostSinceMs, domain);
    return true;
  });
}

std::string CHttpWork::GetHostNameByUrl(const std::string& url) {
  return NIVEX_NO_THROW(kFailed, "GetHostNameByUrl", std::string(),
                        [&] { return nivex::UrlPart(url, nivex::EUrlPart::kHost); });
}

std::string CHttpWork::GetSubPathByUrl(const std::string& url) {
  return NIVEX_NO_THROW(kFailed, "GetSubPathByUrl", std::string(),
                        [&] { return nivex::UrlPart(url, nivex::EUrlPart::kPath); });
}

std::string CHttpWork::HttpToHttps(const std::string& url, std::string& certPath, bool useCert) {
  return NIVEX_NO_THROW(kFailed, "HttpToHttps", std::string(), [&]() -> std::string {
    CGlobalDomainConfig* config = CGlobalDomainConfig::GetInstance();
    if (!config->IsEnableHttps()) {
      certPath.clear();
      return url;
    }
    if (useCert && !config->IsDisableCert()) {
      certPath = GetCertPath();
    } else {
      certPath.clear();
    }
    // Only the leading scheme is upgraded: an "http://" inside the query is the caller's data
    // (a return address, say), and rewriting it would change what the server is asked.
    return nivex::UpgradeToHttps(url);
  });
}

std::string CHttpWork::GetUuid() {
  return NIVEX_NO_THROW(kFailed, "GetUuid", std::string(), [&]() -> std::string {
    {
      vek::CReadLockUtil guard(m_rwLock);
      if (!m_strUuid.empty()) {
        return m_strUuid;
      }
    }
    // A host without identity may be one whose configuration is still being written: look at
    // domaincfg.ini again on the next request, unless the caller switched the check off.
    if (!m_bDisableCheckDomaincfg) {
      m_bCheckDomaincfg = true;
    }
    std::string uuid = vek::CNivexInfo::GetNivexUuid();
    if (!uuid.empty()) {
      vek::CWriteLockUtil guard(m_rwLock);
      m_strUuid = uuid;
    }
    return uuid;
  });
}

void CHttpWork::SetHttpRequestStage(HttpRequestInfo& request, EHttpRequestStage stage) {
  if (request.pStageInfo != nullptr) {
    request.pStageInfo->eStage = stage;
  }
}

void CHttpWork::HttpRequestStageCallback(HttpRequestInfo& request, std::string& domain) {
  HttpRequestStageInfo* stage = request.pStageInfo;
  if (stage != nullptr && stage->pfnStageCallback != nullptr) {
    stage->pfnStageCallback(stage->pContext, domain, request);
  }
}

IHttpInterface* GetHttpInstance() {
  return NIVEX_NO_THROW(kFailed, "GetHttpInstance", static_cast<IHttpInterface*>(nullptr),
                        []() -> IHttpInterface* { return nivex::SingletonCreate<CHttpWork>(); });
}

void RemoveHttpInstance() { nivex::SingletonRelease<CHttpWork>(); }

bool ParseUrl(const std::string& url, std::string& host, std::string& path) {
  if (url.empty()) {
    return false;
  }
  return NIVEX_NO_THROW(kFailed, "ParseUrl", false,
                        [&]() { return nivex::SplitUrl(url, host, path); });
}

std::string ReplaceSubPath(std::string text, std::string from, std::string to) {
  return NIVEX_NO_THROW(kFailed, "ReplaceSubPath", std::string(), [&]() {
    if (vek::CStringUtil::stringReplace(text, from, to) > 0) {
      return std::move(text);
    }
    return std::string();
  });
}
