// Naked transfers: one engine call on the given URL or record, with none of the request path
// (no server domains, no remembered server, no domaincfg.ini check, no SOCKS5 proxy, no identity
// header, no MD5 check, no cache proxy or redirect, no stage record, no failure counter).
#include <exception>
#include <string>

#include "common/NoThrow.h"
#include "http/HttpUrl.h"
#include "http/HttpWork.h"
#include "vek/HttpUtil.h"
#include "vek/LogMessage.h"
#include "vek/StringUtil.h"

namespace {
constexpr char kLogSource[] = "HttpWork";
}  // namespace

bool CHttpWork::DownLoadNakedBuffer(const std::string& url, std::string& out, unsigned int timeout,
                                    bool keepProtocol) {
  return NIVEX_NO_THROW(kFailed, "DownLoadNakedBuffer", false, [&] {
    if (url.empty()) {
      VEK_LOG(vek::VEK_LOG_ERROR, "DownLoadNakedBuffer Args Empty");
      return false;
    }
    VEK_LOG(vek::VEK_LOG_INFO, "start DownLoadNakedBuffer %s", nivex::ShownUrl(url).c_str());

    // keepProtocol sends the URL exactly as given, without a certificate; otherwise the same
    // HTTPS upgrade as the request path applies.
    std::string certPath;
    std::string target = keepProtocol ? url : HttpToHttps(url, certPath, true);

    // A fresh record: the engine's defaults, no proxy, no header lines.
    vek::HttpUtilInfo info;
    info.strUrl = target;
    info.strCertPath = certPath;
    info.nTimeout = timeout;

    vek::CHttpUtil* engine = CSingleton<vek::CHttpUtil>::m_pInstance;
    bool ok = engine != nullptr && engine->Get(info);
    if (!ok) {
      VEK_LOG(vek::VEK_LOG_WARN, "HttpGetToBuffer fail, http code:%s, curl ret:%s",
              vek::CStringUtil::IntToString(info.nHttpCode).c_str(),
              vek::CStringUtil::IntToString(info.nCurlCode).c_str());
      return false;
    }
    // Assigned only now, so a failed transfer leaves the caller's string as it was.
    out = info.strResponse;
    VEK_LOG(vek::VEK_LOG_INFO, "DownLoadNakedBuffer ok %s", nivex::ShownUrl(target).c_str());
    return true;
  });
}

bool CHttpWork::DownLoadNakedFile(HttpRequestInfo& request) {
  // The record goes to the engine exactly as the caller set it; the engine writes its results
  // (and only renames a finished file into place).
  return NIVEX_NO_THROW(kFailed, "DownLoadNakedFile", false, [&] {
    vek::CHttpUtil* engine = CSingleton<vek::CHttpUtil>::m_pInstance;
    return engine != nullptr && engine->HttpGetToFile(request);
  });
}
