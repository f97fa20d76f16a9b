#include "Redirect.h"

#include <cerrno>
#include <utility>

#include "ResponseHead.h"
#include "vek/UrlUtil.h"

namespace vek {
namespace httpimpl {

namespace {

bool Stop(Outcome& outcome, CURLcode code, const char* detail) {
  outcome.eCurl = code;
  outcome.strDetail = detail;
  return false;
}

}  // namespace

Origin OriginOf(const std::string& url, int32_t portOverride) {
  Origin origin;
  origin.bHttps = CUrlUtil::IsHttps(url);
  origin.strHost = CUrlUtil::HostName(url);
  origin.nPort = origin.bHttps ? 443 : 80;
  if (portOverride > 0) {
    origin.nPort = portOverride;
    return origin;
  }
  const size_t begin = CUrlUtil::HostBegin(url);
  const size_t end = CUrlUtil::AuthorityEnd(url);
  size_t colon = url[begin] == '[' ? url.find(']', begin) : begin;
  colon = colon < end ? url.find(':', colon) : std::string::npos;
  if (colon < end && colon + 1 < end) {
    uint64_t port = 0;
    // A port that is no number names no origin this one could be.
    origin.nPort = ParseUnsigned(url.substr(colon + 1, end - colon - 1), port) && port <= 65535
                       ? static_cast<long>(port)
                       : -1;
  }
  return origin;
}

// The port override applies while the host is the request's own; the host-bound header lines
// go only where the request's own origin is.
CRedirectRule::CRedirectRule(const HttpUtilInfo& info, bool bBodyHostBound)
    : m_info(info),
      m_bBodyHostBound(bBodyHostBound),
      m_strHost(CUrlUtil::HostName(info.strUrl)),
      m_origin(OriginOf(info.strUrl, info.nPort)) {}

int32_t CRedirectRule::PortFor(const std::string& url) const {
  return CUrlUtil::HostName(url) == m_strHost ? m_info.nPort : -1;
}

bool CRedirectRule::Follow(int hop, std::chrono::steady_clock::time_point deadline,
                           std::string location, std::string& url, EMethod& method,
                           Outcome& outcome) const {
  if (hop >= kMaxRedirects) {
    return Stop(outcome, CURLE_TOO_MANY_REDIRECTS, "more than 5 redirects");
  }
  if (CUrlUtil::SchemeLength(location) == 0) {
    return Stop(outcome, CURLE_UNSUPPORTED_PROTOCOL,
                "redirect to a scheme other than http or https refused");
  }
  // Whoever can answer one plain-HTTP redirect could read everything that followed it.
  if (CUrlUtil::IsHttps(url) && CUrlUtil::IsHttp(location)) {
    return Stop(outcome, CURLE_UNSUPPORTED_PROTOCOL, "redirect from https to http refused");
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    return Stop(outcome, CURLE_OPERATION_TIMEDOUT, "time limit reached while redirected");
  }
  if (method != EMethod::kGet && outcome.nStatus != 307 && outcome.nStatus != 308) {
    method = EMethod::kGet;
  }
  // A 307 or 308 sends the body again, to wherever it points.
  if (method != EMethod::kGet && m_bBodyHostBound && LeavesOrigin(location)) {
    outcome.nLocalErrno = EPERM;
    return Stop(outcome, CURLE_UNSUPPORTED_PROTOCOL,
                "redirect of a host-bound body to another origin refused");
  }
  url = std::move(location);
  return true;
}

}  // namespace httpimpl
}  // namespace vek
