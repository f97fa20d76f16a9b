// The redirect-info answer (nivex::ReadRedirectInfoAnswer) on arbitrary text: it comes from the
// network and names the cache proxy and the redirect URL of a download.
//
// What must hold whatever the server says: a refused answer changes nothing; an accepted one
// gives a redirect URL with the download URL's own scheme, host and port, and a cache proxy URL
// on the configured proxy host over plain HTTP, as libcurl's own URL parser reads them, and a
// port in 1..65535 or none.
//
// Input: a selector byte (bit 0: a proxy host is configured; bit 1: the download URL carries a
// port and a query), then the answer text.
#include <curl/curl.h>

#include <string>

#include "FuzzSupport.h"
#include "IHttpInterface.h"
#include "http/RedirectInfoAnswer.h"

namespace {

struct UrlParts {
  bool bOk = false;
  std::string strScheme, strHost, strPort;
};

std::string Part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(url, which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

UrlParts Split(const std::string& text) {
  UrlParts parts;
  CURLU* url = curl_url();
  if (url == nullptr) return parts;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    parts.bOk = true;
    parts.strScheme = Part(url, CURLUPART_SCHEME);
    parts.strHost = Part(url, CURLUPART_HOST);
    parts.strPort = Part(url, CURLUPART_PORT);
  }
  curl_url_cleanup(url);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nivexfuzz::CFuzzInput input(data, size);
  const uint8_t selector = input.Byte();
  const std::string answer = input.Rest();
  const std::string proxyHost = (selector & 1) ? "cache.nivex.invalid" : "";
  const std::string url = (selector & 2) ? "https://srv.nivex.invalid:8443/pkg/a.bin?v=2&x=%20"
                                         : "http://srv.nivex.invalid/pkg/a.bin";
  std::string host, subPath;
  FUZZ_CHECK(ParseUrl(url, host, subPath) && !subPath.empty());

  CHttpWork::ProxyResponseInfo info;
  const bool ok = nivex::ReadRedirectInfoAnswer(answer, url, subPath, proxyHost, info);
  if (!ok) {
    FUZZ_CHECK(info.nProxyPort == -1 && info.strProxyUrl.empty() && info.strFileMd5.empty() &&
               info.strRedirectUrl.empty());
    return 0;
  }
  FUZZ_CHECK(info.nProxyPort == -1 || (info.nProxyPort >= 1 && info.nProxyPort <= 65535));

  if (!info.strRedirectUrl.empty()) {
    const std::string base = url.substr(0, url.size() - subPath.size());
    FUZZ_CHECK(info.strRedirectUrl.compare(0, base.size(), base) == 0);
    const UrlParts want = Split(url);
    const UrlParts got = Split(info.strRedirectUrl);
    FUZZ_CHECK(want.bOk && got.bOk);
    FUZZ_CHECK(got.strScheme == want.strScheme && got.strHost == want.strHost &&
               got.strPort == want.strPort);
  }
  if (!info.strProxyUrl.empty()) {
    FUZZ_CHECK(!proxyHost.empty());
    FUZZ_CHECK(info.strProxyUrl.compare(0, 8 + proxyHost.size(), "http://" + proxyHost + "/") == 0);
    const UrlParts got = Split(info.strProxyUrl);
    FUZZ_CHECK(got.bOk && got.strScheme == "http" && got.strHost == proxyHost &&
               got.strPort.empty());
  }
  return 0;
}
