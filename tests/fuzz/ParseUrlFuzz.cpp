// ParseUrl, ReplaceSubPath and the URL reader of the request path on arbitrary text: a URL comes
// from callers, from domaincfg.ini (server domains put into it) and from the redirect-info answer.
//
// Input: the URL, then (after a zero byte) the "from" and "to" texts of ReplaceSubPath.
#include <strings.h>

#include <string>

#include "FuzzSupport.h"
#include "GlobalDomainConfig.h"
#include "IHttpInterface.h"
#include "NivexInit.h"
#include "http/HttpUrl.h"
#include "http/HttpWork.h"

namespace {

CHttpWork* g_pWork = nullptr;

// The scheme in any letter case, as URLs define it.
size_t SchemeLength(const std::string& url) {
  if (url.size() >= 7 && strncasecmp(url.c_str(), "http://", 7) == 0) return 7;
  if (url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0) return 8;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  // A root that nothing is read from: the URL helpers only need the path service and the HTTP
  // work to exist.
  vek::InitNivexCommon("/nonexistent/nivex-fuzz-root");
  g_pWork = static_cast<CHttpWork*>(GetHttpInstance());
  CGlobalDomainConfig::GetInstance()->SetEnableHttps(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nivexfuzz::CFuzzInput input(data, size);
  const std::string url = input.Text();
  const std::string from = input.Text();
  const std::string to = input.Rest();

  // ParseUrl: host is the text between the scheme and the first "/", path what follows that
  // "/" (left alone when nothing follows), and an empty URL changes nothing.
  std::string host = "\x01host";
  std::string path = "\x01path";
  const bool ok = ParseUrl(url, host, path);
  // Whether the URL has a path part at all: a "/" after the host with something behind it.
  bool hasPath = false;
  if (url.empty()) {
    FUZZ_CHECK(!ok && host == "\x01host" && path == "\x01path");
  } else {
    FUZZ_CHECK(ok);
    const size_t start = SchemeLength(url);
    FUZZ_CHECK(host.find('/') == std::string::npos);
    FUZZ_CHECK(url.compare(start, host.size(), host) == 0);
    const size_t afterHost = start + host.size();
    if (afterHost == url.size() || afterHost + 1 == url.size()) {
      FUZZ_CHECK(path == "\x01path");
    } else {
      FUZZ_CHECK(url[afterHost] == '/');
      FUZZ_CHECK(path == url.substr(afterHost + 1));
      hasPath = true;
    }
  }

  // The reader's other functions agree with ParseUrl and remove or upgrade only the leading
  // scheme; no log form of the URL keeps credentials.
  const std::string noScheme = g_pWork->RemoveProtocol(url);
  FUZZ_CHECK(noScheme == url.substr(SchemeLength(url)));
  std::string gotHost;
  std::string gotPath;
  FUZZ_CHECK(nivex::SplitUrl(url, gotHost, gotPath) == ok);
  FUZZ_CHECK(gotHost == (ok ? host : std::string()));
  FUZZ_CHECK(gotPath == (hasPath ? path : std::string()));
  const std::string upgraded = nivex::UpgradeToHttps(url);
  if (SchemeLength(url) == 7) {
    FUZZ_CHECK(upgraded == "https://" + url.substr(7));
  } else {
    FUZZ_CHECK(upgraded == url);
  }
  const std::string shown = nivex::ShownUrl(url);
  const size_t authorityEnd = shown.find_first_of("/?#");
  FUZZ_CHECK(shown.substr(0, authorityEnd).find('@') == std::string::npos);

  // ReplaceSubPath: every occurrence replaced, and an empty text when there was none.
  const std::string replaced = ReplaceSubPath(url, from, to);
  if (from.empty() || url.find(from) == std::string::npos) {
    FUZZ_CHECK(replaced.empty());
  } else {
    std::string expected;
    size_t pos = 0;
    for (size_t hit = url.find(from); hit != std::string::npos; hit = url.find(from, pos)) {
      expected += url.substr(pos, hit - pos) + to;
      pos = hit + from.size();
    }
    expected += url.substr(pos);
    FUZZ_CHECK(replaced == expected);
  }
  return 0;
}
