// Reading the answer of the redirect-info query: the JSON text that an update server sends back
// for one download, turned into the routes it names (cache proxy URL and port, redirect URL, the
// file's MD5).
//
// The answer is outside input. It is parsed with bounded size and depth, and a path in it is
// accepted only when, put after "scheme://host/", it can name nothing but a resource on that
// host, so the answer can change the path of a route and never its scheme, host or port.
//
// A free function of the library's internals (tests and fuzz targets reach it through
// nivexInternal). It keeps no state and may run on any thread; it throws nothing but
// std::bad_alloc, which its caller catches. Refusals are logged at level 3 with the source
// "HttpWork".
#pragma once

#include <cstddef>
#include <string>

#include "http/HttpWork.h"

namespace nivex {

// The largest answer the query takes: the transfer stops beyond it, and the reader refuses more.
inline constexpr size_t kMaxRedirectInfoAnswerBytes = 1024 * 1024;

// answer: the response body (not empty). url: the download URL; subPath: its path part as
// GetSubPathByUrl gives it (not empty, and always the tail of url). proxyHost: the configured
// SOCKS5 proxy host, the host of a cache proxy URL; empty means no cache proxy route.
//
// True when the answer is a JSON object whose "code" is the integer 1; then every member that is
// present with its type and passes its check is written into info, and the others keep what info
// held. False, with info untouched, otherwise.
bool ReadRedirectInfoAnswer(const std::string& answer, const std::string& url,
                            const std::string& subPath, const std::string& proxyHost,
                            CHttpWork::ProxyResponseInfo& info);

}  // namespace nivex
