#include "http/FailoverPolicy.h"

#include <algorithm>
#include <utility>

namespace nivex {
namespace {

// libcurl's result codes that tell a connection apart from an answer.
constexpr int32_t kCurlCouldNotConnect = 7;
constexpr int32_t kCurlTimedOut = 28;
constexpr int32_t kCurlSendError = 55;
constexpr int32_t kCurlRecvError = 56;

}  // namespace

EAttemptEnd ClassifyAttempt(bool ok, int32_t httpCode, int32_t curlCode) {
  if (ok) {
    return EAttemptEnd::kSucceeded;
  }
  // A time-out or a broken connection after the status line is a slow or stalled answer: the
  // server is there. Without one, the request was not answered at all (no connection, or one
  // whose peer stopped acknowledging, TCP_USER_TIMEOUT, or reset it), which for the next attempt
  // is what matters: a short connect limit costs a server that accepts connections nothing.
  if (curlCode == kCurlCouldNotConnect) {
    return EAttemptEnd::kNoConnection;
  }
  const bool noAnswer = httpCode <= 0;
  if (noAnswer &&
      (curlCode == kCurlTimedOut || curlCode == kCurlSendError || curlCode == kCurlRecvError)) {
    return EAttemptEnd::kNoConnection;
  }
  return EAttemptEnd::kFailed;
}

bool KeepRemembered(uint64_t rememberedAtMs, uint64_t nowMs, const FailoverSettings& settings) {
  if (settings.nRememberServerMs == 0) {
    return true;
  }
  // A clock behind the stored time (another clock installed, say) keeps the server.
  return nowMs < rememberedAtMs || nowMs - rememberedAtMs < settings.nRememberServerMs;
}

CFailoverOrder::CFailoverOrder(std::string remembered, ServerList servers)
    : m_strRemembered(std::move(remembered)), m_fnServers(std::move(servers)) {}

bool CFailoverOrder::Next(std::string& domain) {
  if (!m_bRememberedDone) {
    m_bRememberedDone = true;
    if (!m_strRemembered.empty()) {
      domain = m_strRemembered;
      return true;
    }
  }
  if (m_fnServers) {
    m_vecServers = m_fnServers();
    m_fnServers = nullptr;
  }
  if (m_nNext >= m_vecServers.size()) {
    return false;
  }
  domain = m_vecServers[m_nNext++];
  return true;
}

uint32_t CFailoverMemory::ConnectLimitMs(const std::string& domain, uint32_t requestLimitMs,
                                         uint64_t nowMs, const FailoverSettings& settings) const {
  if (settings.nFailedServerMemoryMs == 0 || settings.nShortConnectLimitMs >= requestLimitMs) {
    return requestLimitMs;
  }
  for (const FailedServer& failed : m_vecFailed) {
    if (failed.strDomain == domain) {
      const bool recent =
          nowMs >= failed.nAtMs && nowMs - failed.nAtMs < settings.nFailedServerMemoryMs;
      return recent ? settings.nShortConnectLimitMs : requestLimitMs;
    }
  }
  return requestLimitMs;
}

void CFailoverMemory::NoteAttempt(const std::string& domain, EAttemptEnd end, uint64_t nowMs,
                                  const FailoverSettings& settings) {
  auto it = std::find_if(m_vecFailed.begin(), m_vecFailed.end(),
                         [&](const FailedServer& failed) { return failed.strDomain == domain; });
  if (end != EAttemptEnd::kNoConnection) {
    // A server that answered, even with an error, accepts connections again.
    if (it != m_vecFailed.end()) {
      m_vecFailed.erase(it);
    }
    return;
  }
  if (settings.nFailedServerMemoryMs == 0) {
    return;
  }
  if (it != m_vecFailed.end()) {
    it->nAtMs = nowMs;
    return;
  }
  // Forgotten failures make room first, then the oldest one.
  m_vecFailed.erase(std::remove_if(m_vecFailed.begin(), m_vecFailed.end(),
                                   [&](const FailedServer& failed) {
                                     return nowMs >= failed.nAtMs &&
                                            nowMs - failed.nAtMs >= settings.nFailedServerMemoryMs;
                                   }),
                    m_vecFailed.end());
  if (m_vecFailed.size() >= kMaxFailedServers) {
    m_vecFailed.erase(std::min_element(
        m_vecFailed.begin(), m_vecFailed.end(),
        [](const FailedServer& a, const FailedServer& b) { return a.nAtMs < b.nAtMs; }));
  }
  m_vecFailed.push_back(FailedServer{domain, nowMs});
}

void CFailoverMemory::NoteRequest(bool succeeded) {
  if (succeeded) {
    m_nFailedRequests = 0;
  } else if (m_nFailedRequests < UINT32_MAX) {
    ++m_nFailedRequests;
  }
}

uint64_t CFailoverMemory::OutageWaitMs(uint32_t timeLimitMs, double draw,
                                       const FailoverSettings& settings) const {
  if (settings.nOutageWaitMs == 0 || m_nFailedRequests == 0) {
    return 0;
  }
  // The bound doubles with each request in a row that failed on every server: a short outage
  // costs short waits, a long one spreads the fleet's requests over the whole setting. The wait
  // is drawn from the whole bound (not from its upper half), so that the requests of hosts that
  // failed at the same moment spread out as far as they can.
  uint64_t bound = kOutageFirstWaitMs;
  for (uint32_t i = 1; i < m_nFailedRequests && bound < settings.nOutageWaitMs; ++i) {
    bound *= 2;
  }
  bound = std::min<uint64_t>({bound, settings.nOutageWaitMs, timeLimitMs});
  const double clamped = std::min(std::max(draw, 0.0), 1.0);
  return static_cast<uint64_t>(clamped * static_cast<double>(bound));
}

}  // namespace nivex
