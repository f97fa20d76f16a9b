// The decisions of the server failover, apart from everything that moves bytes: which server a
// request tries next, with which connect limit, whether a remembered server is kept or
// forgotten, and how long a request waits after requests that failed on every server.
//
// Nothing here does I/O, reads a clock, draws a random number, logs or locks: the caller passes
// the time (milliseconds of a monotonic clock) and the random draw, and guards the shared state.
// The library (HttpFailover.cpp) drives it with the real clock for the requests of its process;
// the fleet simulator (bench/fleet/sim) drives the very same code with a virtual clock for each
// of its simulated agents. So what the simulator shows is what the library decides.
//
// The order of attempts is always the same: the remembered server, then every server of the
// list in its order (a remembered server that failed gets a second attempt in its own place).
// The memory of failed connections changes only how long an attempt may take to connect, never
// which attempts are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nivex {

// A server whose connection failed is remembered this long: its next attempts, in the same or
// later requests, may take only kShortConnectLimitMs to connect (or the request's own connect
// limit, when that is shorter). A healthy server connects within a round trip or two; one that
// did not connect a moment ago most likely will not now, and waiting its full connect limit
// again only delays the next server.
inline constexpr uint32_t kFailedServerMemoryMs = 60000;
inline constexpr uint32_t kShortConnectLimitMs = 2000;
// The first wait after a request that failed on every server is drawn from up to this long; each
// further such request doubles the bound, up to the setting.
inline constexpr uint32_t kOutageFirstWaitMs = 1000;

struct FailoverSettings {
  uint32_t nFailedServerMemoryMs = kFailedServerMemoryMs;  // 0: failures are not remembered
  uint32_t nShortConnectLimitMs = kShortConnectLimitMs;
  // remember_server_seconds in ms: a remembered server is forgotten this long after it was
  // remembered. 0: kept until another server succeeds (or domaincfg.ini is reloaded).
  uint64_t nRememberServerMs = 0;
  // outage_wait_seconds in ms: the bound of the jittered wait before a request that follows
  // requests that failed on every server. 0: no wait.
  uint64_t nOutageWaitMs = 0;
};

// How one attempt ended, as far as the failover cares.
enum class EAttemptEnd {
  kSucceeded,
  kNoConnection,  // refused, or nothing came back from the server
  kFailed,        // the server answered (an error status, wrong content, a stalled body, ...)
};

// Judges an attempt by the codes the engine left in the record: libcurl's "could not connect"
// (7), or a time-out (28), a send (55) or a receive error (56) before any HTTP status came, is a
// failed connection.
EAttemptEnd ClassifyAttempt(bool ok, int32_t httpCode, int32_t curlCode);

// Whether a server remembered at rememberedAtMs is still the one to try first at nowMs.
bool KeepRemembered(uint64_t rememberedAtMs, uint64_t nowMs, const FailoverSettings& settings);

// The attempts of one request, in their order.
class CFailoverOrder {
 public:
  // remembered: the remembered server (empty: none); servers: gives the list, already without
  // the servers this kind of request leaves out. It is called once, and only when the
  // remembered server did not do: a request that the remembered server answers never reads the
  // list.
  using ServerList = std::function<std::vector<std::string>()>;
  CFailoverOrder(std::string remembered, ServerList servers);

  // The next server to try; false when every attempt was made.
  bool Next(std::string& domain);
  // Whether the server of the latest Next() came from the list (one that succeeds becomes the
  // remembered server) rather than being the remembered server itself.
  bool FromList() const { return m_nNext > 0 || m_strRemembered.empty(); }

 private:
  std::string m_strRemembered;
  ServerList m_fnServers;
  std::vector<std::string> m_vecServers;
  bool m_bRememberedDone = false;
  size_t m_nNext = 0;  // index of the next list server, once the remembered one is done
};

// What a process learns from its requests: the servers whose connection failed lately and the
// run of requests that failed on every server. One per process (or per simulated agent); not
// thread-safe, its owner guards it.
class CFailoverMemory {
 public:
  // The connect limit of an attempt on domain at nowMs, given the request's own limit.
  uint32_t ConnectLimitMs(const std::string& domain, uint32_t requestLimitMs, uint64_t nowMs,
                          const FailoverSettings& settings) const;
  // Learns from an attempt that ended at nowMs: a failed connection is remembered (again, from
  // now on), a success forgets the server's failure.
  void NoteAttempt(const std::string& domain, EAttemptEnd end, uint64_t nowMs,
                   const FailoverSettings& settings);
  // Learns from a request over the server list: whether one of its attempts succeeded.
  void NoteRequest(bool succeeded);
  // How long to wait before the next request over the server list. draw is uniform in [0, 1);
  // the wait is at most the setting and at most timeLimitMs (the request's own time limit), and
  // 0 unless the latest request failed on every server.
  uint64_t OutageWaitMs(uint32_t timeLimitMs, double draw, const FailoverSettings& settings) const;
  // Requests in a row that failed on every server.
  uint32_t FailedRequests() const { return m_nFailedRequests; }

 private:
  struct FailedServer {
    std::string strDomain;
    uint64_t nAtMs;
  };
  // A list is a handful of servers; the bound only keeps a process that is given ever new
  // domains from growing without end.
  static constexpr size_t kMaxFailedServers = 64;

  std::vector<FailedServer> m_vecFailed;  // the latest failure of each server
  uint32_t m_nFailedRequests = 0;
};

}  // namespace nivex
