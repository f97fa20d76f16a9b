// The URL reader of the request path: where a request URL's host and path are, how the HTTPS
// upgrade and the host replacement rewrite it, and how log lines show it.
//
// Built on vek::CUrlUtil, so the scheme is read without letter case everywhere ("HTTP://h/x"
// has the host "h") and credentials never reach a log line. Pure functions, safe from any
// thread; they throw nothing but std::bad_alloc.
#pragma once

#include <string>

namespace nivex {

// Splits a URL after its "http://" or "https://" scheme at the first "/": host (port and any
// credentials included) and path (without its leading "/", query included). False only for an
// empty URL; a part that is not found leaves its out-string unchanged.
bool SplitUrl(const std::string& url, std::string& host, std::string& path);

// One part of SplitUrl's split; empty when the URL is empty or has no such part.
enum class EUrlPart { kHost, kPath };
std::string UrlPart(const std::string& url, EUrlPart part);

// The URL without its leading scheme.
std::string WithoutScheme(const std::string& url);

// An http URL turned into https (only the leading scheme; anything later is the caller's data);
// any other text unchanged.
std::string UpgradeToHttps(const std::string& url);

// url with its host (as SplitUrl finds it) replaced by domain; false when url does not start
// with host after its scheme.
bool ReplaceHost(std::string& url, const std::string& host, const std::string& domain);

// How log lines show a URL: without scheme and credentials (ShownUrl), or with the scheme but
// without credentials (LoggedUrl).
std::string ShownUrl(const std::string& url);
std::string LoggedUrl(const std::string& url);

}  // namespace nivex
