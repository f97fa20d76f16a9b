#include "CommonOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "vek/UrlUtil.h"

namespace vek {
namespace httpimpl {

namespace {

// libcurl's built-in CA bundle and directory (the system store), read once from a fresh handle,
// so that a transfer without a CA file of its own can name them explicitly.
struct CaDefaults {
  std::string strFile;
  std::string strDir;
  bool bHasFile = false;
  bool bHasDir = false;
};

const CaDefaults& DefaultCa() {
  static const CaDefaults s_defaults = [] {
    CaDefaults d;
    CURL* handle = curl_easy_init();
    if (!handle) return d;
    char* value = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &value) == CURLE_OK && value) {
      d.strFile = value;
      d.bHasFile = true;
    }
    value = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &value) == CURLE_OK && value) {
      d.strDir = value;
      d.bHasDir = true;
    }
    curl_easy_cleanup(handle);
    return d;
  }();
  return s_defaults;
}

// The trust of an https hop: the record's CA file alone, or the system store.
void ApplyTrust(CURL* handle, const HttpUtilInfo& info, const std::string& url) {
  if (CUrlUtil::IsHttp(url)) {
    // Plain HTTP verifies nothing (a redirect to https is a new hop with its own options).
  } else if (!info.strCertPath.empty()) {
    // The named file alone decides; the system's CA directory must not add to it.
    curl_easy_setopt(handle, CURLOPT_CAINFO, info.strCertPath.c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  } else {
    const CaDefaults& ca = DefaultCa();
    curl_easy_setopt(handle, CURLOPT_CAINFO, ca.bHasFile ? ca.strFile.c_str() : nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, ca.bHasDir ? ca.strDir.c_str() : nullptr);
  }
}

// Called by libcurl for every socket it opens (to a server or a proxy).
int SocketOptions(void* user, curl_socket_t socket, curlsocktype purpose) {
  const TransferContext& context = *static_cast<const TransferContext*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && context.nUserTimeoutMs > 0) {
    const unsigned int ms = context.nUserTimeoutMs;
    // A hint: where the kernel refuses it, the time limits still hold.
    ::setsockopt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace

// Every hop has a fresh easy handle (see CCurlPool), so all of the options are set every time.
void ApplyCommonOptions(CURL* handle, const HttpUtilInfo& info, const std::string& url,
                        int32_t port, uint32_t timeoutMs, const CHeaderList& headers,
                        TransferContext& context) {
  // Threads of the caller run transfers; libcurl must never raise signals in them.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty no-proxy list keeps the environment's no_proxy out.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeadCallback);
  // The options below differ from one transfer to the next.
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  ApplyTrust(handle, info, url);
  // An empty proxy string means "no proxy", which also overrides http_proxy and friends from
  // the environment.
  curl_easy_setopt(handle, CURLOPT_PROXY, info.strProxy.c_str());
  curl_easy_setopt(handle, CURLOPT_PORT, port >= 0 ? static_cast<long>(port) : 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(info.nConnectTimeout));
  // A peer that stops acknowledging what was sent (a server or proxy gone dark behind a kept
  // connection) is given up after the connect limit, like one that never answered the SYN: a
  // server that is only slow to answer acknowledges the request at once and waits on.
  context.nUserTimeoutMs = info.nConnectTimeout;
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &SocketOptions);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &context);
  // A kept connection that has been idle for a while is not used again: its server may have gone
  // dark meanwhile. On such a connection the request goes unacknowledged until TCP_USER_TIMEOUT
  // gives up, and then libcurl asks again on a fresh connection with the full connect limit:
  // twice the connect limit in all (measured behind a blackholed server: 20.9 s for a 10 s
  // limit, and still 12.5 s with a 2 s TCP_USER_TIMEOUT set on the reused connection). A fresh
  // connection fails within the connect limit. Requests in a row, such as a download and its
  // ".md5" companion, still share one connection.
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, kMaxReuseIdleSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  WatchStalls(handle, timeoutMs, context);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.Get());
  // libcurl copies the text; a "User-Agent:" line among the headers replaces it.
  const std::string userAgent = CHttpUtil::GetUserAgent();
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent.empty() ? nullptr : userAgent.c_str());
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &context.head);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, context.szError);
}

}  // namespace httpimpl
}  // namespace vek
