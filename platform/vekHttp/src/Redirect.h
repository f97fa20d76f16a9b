// The redirect rule of an exchange: which answer is a redirect, whether it is followed, where
// the next hop goes and with which method, and which hops leave the request's origin (they get
// neither the port override nor the host-bound header lines, nor a host-bound body).
//
// A rule belongs to one exchange; it reads the request's record, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Exchange.h"
#include "Outcome.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

constexpr int kMaxRedirects = 5;

inline bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a request goes: scheme, host and port (the scheme's default when the URL names none).
struct Origin {
  bool bHttps = false;
  std::string strHost;
  long nPort = 0;
  bool operator!=(const Origin& other) const {
    return bHttps != other.bHttps || nPort != other.nPort || strHost != other.strHost;
  }
};

// The origin of url; portOverride (the record's nPort, while it applies) wins when it names a
// port.
Origin OriginOf(const std::string& url, int32_t portOverride);

class CRedirectRule {
 public:
  CRedirectRule(const HttpUtilInfo& info, bool bBodyHostBound);

  // The port of a hop to url: the record's override while the host is the request's own, -1
  // (the URL's own) elsewhere.
  int32_t PortFor(const std::string& url) const;
  // Whether a hop to url leaves the request's origin.
  bool LeavesOrigin(const std::string& url) const {
    return OriginOf(url, PortFor(url)) != m_origin;
  }

  // The answer of hop number hop (0 for the request itself) was a redirect with status to
  // location. True with url and method set for the next hop; false, with outcome saying why,
  // when the redirect is refused (too many, another scheme, https to http, the time limit
  // reached, a host-bound body sent to another origin).
  bool Follow(int hop, std::chrono::steady_clock::time_point deadline, std::string location,
              std::string& url, EMethod& method, Outcome& outcome) const;

 private:
  const HttpUtilInfo& m_info;
  const bool m_bBodyHostBound;
  const std::string m_strHost;
  const Origin m_origin;
};

}  // namespace httpimpl
}  // namespace vek
