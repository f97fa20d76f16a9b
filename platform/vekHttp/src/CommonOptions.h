// The libcurl options every hop of an exchange sets on its fresh easy handle: the protocols,
// TLS verification with the record's CA file or the system store (libcurl's built-in defaults,
// read once), the proxy, the port, the time limits, the idle bound of kept connections,
// TCP_USER_TIMEOUT on every socket, the stall watch, the header lines, the head callback and the
// error buffer.
//
// Safe from any thread, each hop with its own handle and context.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "HeaderList.h"
#include "Perform.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// A kept connection idle for more than this many seconds (whole seconds) is closed instead of
// being used again (see ApplyCommonOptions).
constexpr long kMaxReuseIdleSeconds = 5;

// Sets the options of one hop to url (port: the record's override, -1 when it does not apply;
// timeoutMs: what is left of the exchange's time limit). Redirects are not followed by libcurl
// (see Exchange).
void ApplyCommonOptions(CURL* handle, const HttpUtilInfo& info, const std::string& url,
                        int32_t port, uint32_t timeoutMs, const CHeaderList& headers,
                        TransferContext& context);

}  // namespace httpimpl
}  // namespace vek
