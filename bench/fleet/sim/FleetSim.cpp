// nivexFleetSim: a fleet of agents and its servers, simulated event by event on a virtual clock.
//
//   nivexFleetSim --scenario FILE --out DIR [--agents N] [--set KEY=VALUE ...] [--seed N]
//
// Each agent runs the library's failover as the library does: the same decision unit
// (src/http/FailoverPolicy.h) chooses the order of its attempts, their connect limits, when its
// remembered server is forgotten and how long it waits after an outage. Around it the simulator
// models what the library and the engine do with the network: a connection (SYN retransmissions,
// refusals, a listen queue that is full), kept connections and the engine's idle bound, a
// request that a dead peer never acknowledges (TCP_USER_TIMEOUT, then libcurl's retry on a fresh
// connection), the transfer (servers share their bandwidth among their transfers, each transfer
// at its own pace), the stall watch, the time limit and the ".md5" companion request.
//
// The scenario (JSON, see bench/fleet/sim/*.json and docs/fleet.md) gives the agents, their
// rounds of downloads (at once or spread), the caller's behaviour after a failed download, the
// library's settings and the servers with their faults over time. --agents scales the fleet (and,
// when the scenario says so, the servers' bandwidth and capacity with it); --set overrides a
// setting (remember_server_seconds, outage_wait_seconds) or a top-level number of the scenario.
//
// DIR receives summary.json (figures per round, per server, after each recovery) and
// series.tsv (per second and server: requests started, failed connection attempts, transfers
// running, MiB delivered, downloads completed). Exit status 0, or 2 on a bad command line or
// scenario.
#include <json/json.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "http/FailoverPolicy.h"

namespace {

[[noreturn]] void Fail(const std::string& why) {
  std::cerr << "nivexFleetSim: " << why << "\n";
  std::exit(2);
}

// ---------------------------------------------------------------------------------------------
// The scenario.

enum class EState { kUp, kRefusing, kBlackholed };

struct Fault {
  double dAt = 0;
  EState eState = EState::kUp;
};

struct ServerSpec {
  std::string strName;
  double dRttS = 0.04;           // round trip
  double dBandwidth = 1e8;       // bytes per second, all its transfers together
  double dFlowCap = 1e9;         // bytes per second of one transfer at its usual pace
  double dFlowSigma = 0.1;       // spread of the transfers' paces (log-normal)
  double dLoss = 0;              // packet loss on its path: a SYN or its answer may be lost
  int64_t nCapacity = 0;         // connections at once (0: no bound); beyond, SYNs are dropped
  double dKeepAliveS = 75;       // the server closes a kept connection idle this long
  std::vector<Fault> vecFaults;  // state changes over time, in order
};

struct Scenario {
  std::string strName;
  int64_t nAgents = 100;
  int64_t nScaleAgents = 0;  // servers' bandwidth and capacity are given for this many agents
  double dSizeBytes = 16 * 1048576.0;
  uint32_t nTimeoutMs = 60000;
  uint32_t nConnectLimitMs = 10000;
  double dStallLimitS = 30;
  double dCompanionLimitS = 10;
  double dReuseIdleS = 5;         // the engine's idle bound for kept connections
  double dUserTimeoutSlackS = 1;  // the kernel notices TCP_USER_TIMEOUT at a retransmission
  std::vector<double> vecRoundAt;
  double dRoundSpreadS = 0;
  double dRetryAfterS = -1;  // the caller calls again this long after a failed download; -1 never
  uint32_t nRememberServerSeconds = 0;
  uint32_t nOutageWaitSeconds = 0;
  uint32_t nFailedServerMemoryMs = nivex::kFailedServerMemoryMs;
  uint32_t nShortConnectLimitMs = nivex::kShortConnectLimitMs;
  double dBinS = 1;
  uint64_t nSeed = 1;
  std::vector<ServerSpec> vecServers;
};

EState ParseState(const std::string& text) {
  if (text == "up") return EState::kUp;
  if (text == "refuse" || text == "refusing") return EState::kRefusing;
  if (text == "blackhole" || text == "blackholed") return EState::kBlackholed;
  Fail("unknown server state " + text);
}

double Num(const Json::Value& v, const char* key, double fallback) {
  if (!v.isMember(key)) return fallback;
  if (!v[key].isNumeric()) Fail(std::string("not a number: ") + key);
  return v[key].asDouble();
}

Scenario LoadScenario(const std::string& path, const std::vector<std::string>& sets) {
  std::ifstream in(path);
  if (!in) Fail("cannot read " + path);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors)) Fail(path + ": " + errors);
  for (const std::string& set : sets) {
    const size_t eq = set.find('=');
    if (eq == std::string::npos) Fail("--set needs KEY=VALUE: " + set);
    const std::string key = set.substr(0, eq);
    const double value = std::strtod(set.c_str() + eq + 1, nullptr);
    if (key == "remember_server_seconds" || key == "outage_wait_seconds" ||
        key == "failed_server_memory_ms" || key == "short_connect_limit_ms") {
      root["settings"][key] = value;
    } else {
      root[key] = value;
    }
  }
  Scenario s;
  s.strName = root.get("name", "scenario").asString();
  s.nAgents = static_cast<int64_t>(Num(root, "agents", 100));
  s.nScaleAgents = static_cast<int64_t>(Num(root, "scale_servers_for_agents", 0));
  s.dSizeBytes = Num(root, "size_bytes", s.dSizeBytes);
  s.nTimeoutMs = static_cast<uint32_t>(Num(root, "timeout_ms", s.nTimeoutMs));
  s.nConnectLimitMs = static_cast<uint32_t>(Num(root, "connect_limit_ms", s.nConnectLimitMs));
  s.dStallLimitS = Num(root, "stall_limit_s", s.dStallLimitS);
  s.dCompanionLimitS = Num(root, "companion_limit_s", s.dCompanionLimitS);
  s.dReuseIdleS = Num(root, "reuse_idle_s", s.dReuseIdleS);
  s.dUserTimeoutSlackS = Num(root, "user_timeout_slack_s", s.dUserTimeoutSlackS);
  s.dRoundSpreadS = Num(root, "round_spread_s", 0);
  s.dRetryAfterS = Num(root, "retry_after_s", -1);
  s.dBinS = Num(root, "bin_s", 1);
  s.nSeed = static_cast<uint64_t>(Num(root, "seed", 1));
  for (const Json::Value& at : root["round_at_s"]) s.vecRoundAt.push_back(at.asDouble());
  if (s.vecRoundAt.empty()) Fail("no round_at_s");
  const Json::Value& settings = root["settings"];
  s.nRememberServerSeconds = static_cast<uint32_t>(Num(settings, "remember_server_seconds", 0));
  s.nOutageWaitSeconds = static_cast<uint32_t>(Num(settings, "outage_wait_seconds", 0));
  s.nFailedServerMemoryMs =
      static_cast<uint32_t>(Num(settings, "failed_server_memory_ms", s.nFailedServerMemoryMs));
  s.nShortConnectLimitMs =
      static_cast<uint32_t>(Num(settings, "short_connect_limit_ms", s.nShortConnectLimitMs));
  for (const Json::Value& v : root["servers"]) {
    ServerSpec setup;
    setup.strName = v.get("name", "").asString();
    if (setup.strName.empty()) Fail("a server without name");
    setup.dRttS = Num(v, "rtt_ms", 40) / 1000.0;
    setup.dBandwidth = Num(v, "bandwidth_mib_s", 100) * 1048576.0;
    setup.dFlowCap = Num(v, "flow_cap_mib_s", 1000) * 1048576.0;
    setup.dFlowSigma = Num(v, "flow_sigma", 0.1);
    setup.dLoss = Num(v, "loss", 0);
    setup.nCapacity = static_cast<int64_t>(Num(v, "capacity", 0));
    setup.dKeepAliveS = Num(v, "keepalive_s", 75);
    for (const Json::Value& f : v["faults"]) {
      if (!f.isArray() || f.size() != 2) Fail("a fault is [seconds, state]");
      setup.vecFaults.push_back(Fault{f[0].asDouble(), ParseState(f[1].asString())});
    }
    s.vecServers.push_back(setup);
  }
  if (s.vecServers.empty() || s.vecServers.size() > 16) Fail("1 to 16 servers");
  return s;
}

// ---------------------------------------------------------------------------------------------
// Events.

enum EKind : uint8_t {
  kStartCall,      // an agent's library call begins (its job, or the caller's retry)
  kBeginAttempts,  // after the outage wait
  kSyn,            // a SYN (or its retransmission) reaches the server's side
  kConnectFail,    // the connect limit struck, or the server refused
  kRequestSent,    // connected (or reusing a connection): the request goes out
  kRequestLost,    // TCP_USER_TIMEOUT gave up on an unacknowledged request
  kFirstByte,      // the answer begins: the transfer joins its server
  kFlowDone,       // a server's next transfer may have finished (aux: server, token: epoch)
  kStall,          // the stall watch of a paused transfer
  kResume,         // a paused transfer moves again
  kCompanionDone,  // the ".md5" companion came back
  kDeadline,       // the attempt's time limit
  kServerState,    // a fault switches (aux: server, token: fault index)
};

struct Event {
  double dAt;
  uint64_t nSeq;
  uint32_t nAgent;
  uint32_t nAux;
  uint32_t nToken;
  EKind eKind;
};

struct Later {
  bool operator()(const Event& a, const Event& b) const {
    return a.dAt != b.dAt ? a.dAt > b.dAt : a.nSeq > b.nSeq;
  }
};

// ---------------------------------------------------------------------------------------------
// The model's state.

// The transfer of one agent (an agent runs one at a time; its index is the flow's).
struct Flow {
  uint32_t nToken = 0;     // the attempt it belongs to
  uint32_t nPauseSeq = 0;  // counts its pauses, so a stale stall or resume is told apart
  double dWeight = 1;
  double dKey = 0;        // finishes when the server's virtual service reaches it
  double dRemaining = 0;  // bytes left while paused
  double dPausedAt = 0;
  int16_t nListedOn = -1;  // the server whose list of transfers holds it
  bool bActive = false;
  bool bPaused = false;
};

struct Server {
  ServerSpec setup;
  EState eState = EState::kUp;
  double dBandwidth = 0;
  int64_t nCapacity = 0;
  int64_t nConnections = 0;
  // Processor sharing with weights: every running transfer moves at weight x rate, where rate
  // = min(bandwidth / total weight, flow cap). dService is the integral of rate over time.
  double dService = 0;
  double dUpdated = 0;
  double dWeightSum = 0;
  std::priority_queue<std::pair<double, uint32_t>, std::vector<std::pair<double, uint32_t>>,
                      std::greater<>>
      heap;
  uint32_t nEpoch = 0;
  std::vector<uint32_t> vecRunning;  // agents with a transfer on it (pruned at state changes)
};

struct Kept {
  double dLastUse = -1;  // -1: no connection
  uint32_t nUserTimeoutMs = 0;
};

enum class EPhase : uint8_t { kIdle, kWait, kConnect, kRequest, kTransfer, kCompanion };

struct Agent {
  nivex::CFailoverMemory memory;
  std::string strRemembered;
  uint64_t nRememberedAtMs = 0;
  std::unique_ptr<nivex::CFailoverOrder> order;
  uint32_t nRound = 0;
  bool bCallOpen = false;
  double dJobStart = 0;  // when the round's first call began
  int nCalls = 0;
  // The current attempt.
  EPhase ePhase = EPhase::kIdle;
  uint32_t nToken = 0;
  int nServer = -1;
  double dAttemptStart = 0;
  double dConnectStart = 0;
  uint32_t nConnectLimitMs = 0;
  int nSyn = 0;
  uint32_t nConnectSeq = 0;  // tells the limit of a connection that came through apart
  bool bReused = false;
  bool bHoldsSlot = false;
  bool bAnswered = false;
  std::array<Kept, 16> kept;
};

struct RoundRecord {
  float fDuration = -1;  // seconds, -1: failed
  int8_t nDeliveredBy = -1;
  float fStart = 0;
};

class CFleetSim {
 public:
  explicit CFleetSim(const Scenario& scenario) : m_sc(scenario), m_rng(scenario.nSeed) {
    const double scale =
        m_sc.nScaleAgents > 0 ? static_cast<double>(m_sc.nAgents) / m_sc.nScaleAgents : 1.0;
    for (const ServerSpec& setup : m_sc.vecServers) {
      Server s;
      s.setup = setup;
      s.dBandwidth = setup.dBandwidth * scale;
      s.nCapacity = setup.nCapacity > 0
                        ? std::max<int64_t>(1, static_cast<int64_t>(setup.nCapacity * scale))
                        : 0;
      m_vecServers.push_back(std::move(s));
      m_vecNames.push_back(setup.strName);
    }
    m_settings.nFailedServerMemoryMs = m_sc.nFailedServerMemoryMs;
    m_settings.nShortConnectLimitMs = m_sc.nShortConnectLimitMs;
    m_settings.nRememberServerMs = m_sc.nRememberServerSeconds * 1000ull;
    m_settings.nOutageWaitMs = m_sc.nOutageWaitSeconds * 1000ull;
    m_vecAgents.resize(static_cast<size_t>(m_sc.nAgents));
    m_vecFlows.resize(m_vecAgents.size());
    m_vecRecords.assign(m_vecAgents.size() * m_sc.vecRoundAt.size(), RoundRecord());
    m_vecRoundRequests.assign(m_sc.vecRoundAt.size(), std::vector<double>(m_vecServers.size()));
  }

  void Run() {
    for (size_t s = 0; s < m_vecServers.size(); ++s) {
      const auto& faults = m_vecServers[s].setup.vecFaults;
      for (size_t f = 0; f < faults.size(); ++f) {
        Push(faults[f].dAt, kServerState, 0, static_cast<uint32_t>(s), static_cast<uint32_t>(f));
      }
    }
    std::uniform_real_distribution<double> spread(0.0, 1.0);
    for (uint32_t a = 0; a < m_vecAgents.size(); ++a) {
      Push(m_sc.vecRoundAt[0] + spread(m_rng) * m_sc.dRoundSpreadS, kStartCall, a, 0, 0);
    }
    while (!m_events.empty()) {
      const Event e = m_events.top();
      m_events.pop();
      m_dNow = e.dAt;
      ++m_nEvents;
      Handle(e);
    }
  }

  Json::Value Summary() const;
  void WriteSeries(const std::string& path) const;
  uint64_t Events() const { return m_nEvents; }

 private:
  uint64_t NowMs() const { return static_cast<uint64_t>(m_dNow * 1000.0); }
  void Push(double at, EKind kind, uint32_t agent, uint32_t aux, uint32_t token) {
    m_events.push(Event{at, m_nSeq++, agent, aux, token, kind});
  }
  size_t Bin(double at) const { return static_cast<size_t>(std::max(0.0, at) / m_sc.dBinS); }
  // Per-bin counters of one server: requests, failed connections, MiB, downloads done.
  std::vector<double>& Series(std::vector<std::vector<double>>& series, size_t server) {
    if (series.size() < m_vecServers.size()) series.resize(m_vecServers.size());
    return series[server];
  }
  void Count(std::vector<std::vector<double>>& series, size_t server, double at, double value) {
    std::vector<double>& bins = Series(series, server);
    const size_t bin = Bin(at);
    if (bins.size() <= bin) bins.resize(bin + 1, 0.0);
    bins[bin] += value;
  }
  int ServerIndex(const std::string& name) const {
    for (size_t i = 0; i < m_vecNames.size(); ++i) {
      if (m_vecNames[i] == name) return static_cast<int>(i);
    }
    return -1;
  }

  void Handle(const Event& e);
  void StartCall(uint32_t a);
  void BeginAttempts(uint32_t a);
  void NextAttempt(uint32_t a);
  void StartAttempt(uint32_t a, int server);
  void Connect(uint32_t a);
  void Syn(uint32_t a);
  void SendRequest(uint32_t a);
  void StartTransfer(uint32_t a);
  void EndAttempt(uint32_t a, bool ok, nivex::EAttemptEnd end);
  void EndCall(uint32_t a, bool ok);

  // Processor sharing.
  void Advance(Server& s) {
    if (s.dWeightSum > 0) {
      const double rate = std::min(s.dBandwidth / s.dWeightSum, s.setup.dFlowCap);
      s.dService += rate * (m_dNow - s.dUpdated);
    }
    s.dUpdated = m_dNow;
  }
  void Reschedule(size_t server) {
    Server& s = m_vecServers[server];
    while (!s.heap.empty()) {
      const Flow& f = m_vecFlows[s.heap.top().second];
      if (f.bActive && !f.bPaused && f.dKey == s.heap.top().first) break;
      s.heap.pop();
    }
    ++s.nEpoch;
    if (s.heap.empty() || s.dWeightSum <= 0) return;
    const double rate = std::min(s.dBandwidth / s.dWeightSum, s.setup.dFlowCap);
    const double at = m_dNow + std::max(0.0, s.heap.top().first - s.dService) / rate;
    Push(at, kFlowDone, 0, static_cast<uint32_t>(server), s.nEpoch);
  }
  void Join(size_t server, uint32_t flowId, double bytes) {
    Server& s = m_vecServers[server];
    Advance(s);
    Flow& f = m_vecFlows[flowId];
    f.dKey = s.dService + bytes / f.dWeight;
    f.bPaused = false;
    s.dWeightSum += f.dWeight;
    s.heap.emplace(f.dKey, flowId);
    Reschedule(server);
  }
  // Takes a running flow off its server; returns the bytes it had left.
  double Leave(size_t server, uint32_t flowId) {
    Server& s = m_vecServers[server];
    Advance(s);
    Flow& f = m_vecFlows[flowId];
    double left = 0;
    if (!f.bPaused) {
      left = std::max(0.0, (f.dKey - s.dService) * f.dWeight);
      s.dWeightSum = std::max(0.0, s.dWeightSum - f.dWeight);
      if (s.dWeightSum < 1e-12) s.dWeightSum = 0;
    } else {
      left = f.dRemaining;
    }
    return left;
  }
  void DropFlow(uint32_t a) {
    Flow& f = m_vecFlows[a];
    if (!f.bActive) return;
    const size_t server = static_cast<size_t>(m_vecAgents[a].nServer);
    Leave(server, a);
    f.bActive = false;
    f.bPaused = false;
    Reschedule(server);
  }
  void ServerState(size_t server, EState state);
  void FlowsDone(size_t server);

  const Scenario& m_sc;
  std::mt19937_64 m_rng;
  nivex::FailoverSettings m_settings;
  std::vector<Server> m_vecServers;
  std::vector<std::string> m_vecNames;
  std::vector<Agent> m_vecAgents;
  std::vector<Flow> m_vecFlows;  // one per agent
  std::priority_queue<Event, std::vector<Event>, Later> m_events;
  uint64_t m_nSeq = 0;
  uint64_t m_nEvents = 0;
  double m_dNow = 0;
  // Figures.
  std::vector<RoundRecord> m_vecRecords;  // agent x round
  std::vector<std::vector<double>> m_vecRequests, m_vecConnFails, m_vecMiB, m_vecDone, m_vecRunning;
  std::vector<double> m_vecRequestTotal = std::vector<double>(16, 0.0);
  std::vector<double> m_vecContentTotal = std::vector<double>(16, 0.0);
  std::vector<std::vector<double>> m_vecRoundRequests;  // round x server
  uint64_t m_nCalls = 0;
  uint64_t m_nWaits = 0;
  double m_dWaitSeconds = 0;
};

void CFleetSim::Handle(const Event& e) {
  if (e.eKind == kServerState) {
    ServerState(e.nAux, m_vecServers[e.nAux].setup.vecFaults[e.nToken].eState);
    return;
  }
  if (e.eKind == kFlowDone) {
    if (e.nToken == m_vecServers[e.nAux].nEpoch) FlowsDone(e.nAux);
    return;
  }
  if (e.eKind == kStartCall) {
    StartCall(e.nAgent);
    return;
  }
  Agent& agent = m_vecAgents[e.nAgent];
  if (e.nToken != agent.nToken) return;  // the attempt it belonged to is over
  switch (e.eKind) {
    case kBeginAttempts:
      BeginAttempts(e.nAgent);
      break;
    case kSyn:
      Syn(e.nAgent);
      break;
    case kConnectFail:
      // Refused (7) or no answer within the connect limit (28): nothing came back.
      if (agent.ePhase == EPhase::kConnect && e.nAux == agent.nConnectSeq) {
        EndAttempt(e.nAgent, false, nivex::EAttemptEnd::kNoConnection);
      }
      break;
    case kRequestSent:
      SendRequest(e.nAgent);
      break;
    case kRequestLost:
      if (agent.bReused) {
        // libcurl asks again on a fresh connection, within the same transfer.
        agent.bReused = false;
        agent.kept[agent.nServer].dLastUse = -1;
        if (agent.bHoldsSlot) {
          --m_vecServers[agent.nServer].nConnections;
          agent.bHoldsSlot = false;
        }
        Connect(e.nAgent);
      } else {
        EndAttempt(e.nAgent, false, nivex::EAttemptEnd::kNoConnection);
      }
      break;
    case kFirstByte:
      if (m_vecServers[agent.nServer].eState != EState::kUp) {
        Push(m_dNow + agent.kept[agent.nServer].nUserTimeoutMs / 1000.0, kRequestLost, e.nAgent, 0,
             agent.nToken);
        break;
      }
      StartTransfer(e.nAgent);
      break;
    case kStall: {
      const Flow& f = m_vecFlows[e.nAgent];
      if (f.bActive && f.bPaused && f.nPauseSeq == e.nAux) {
        EndAttempt(e.nAgent, false, nivex::EAttemptEnd::kFailed);  // curl 42 after the status
      }
      break;
    }
    case kResume: {
      Flow& f = m_vecFlows[e.nAgent];
      if (f.bActive && f.bPaused && f.nPauseSeq == e.nAux &&
          m_vecServers[agent.nServer].eState == EState::kUp) {
        Join(static_cast<size_t>(agent.nServer), e.nAgent, f.dRemaining);
      }
      break;
    }
    case kCompanionDone:
      if (m_vecServers[agent.nServer].eState == EState::kUp) {
        EndAttempt(e.nAgent, true, nivex::EAttemptEnd::kSucceeded);
      } else {
        EndAttempt(e.nAgent, false, nivex::EAttemptEnd::kFailed);
      }
      break;
    case kDeadline:
      EndAttempt(e.nAgent, false,
                 agent.bAnswered ? nivex::EAttemptEnd::kFailed : nivex::EAttemptEnd::kNoConnection);
      break;
    default:
      break;
  }
}

void CFleetSim::StartCall(uint32_t a) {
  Agent& agent = m_vecAgents[a];
  if (!agent.bCallOpen) {
    agent.bCallOpen = true;
    agent.dJobStart = m_dNow;
    agent.nCalls = 0;
  }
  ++agent.nCalls;
  ++m_nCalls;
  ++agent.nToken;
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  const uint64_t wait = agent.memory.OutageWaitMs(m_sc.nTimeoutMs, draw(m_rng), m_settings);
  if (wait > 0) {
    ++m_nWaits;
    m_dWaitSeconds += wait / 1000.0;
    agent.ePhase = EPhase::kWait;
    Push(m_dNow + wait / 1000.0, kBeginAttempts, a, 0, agent.nToken);
    return;
  }
  BeginAttempts(a);
}

void CFleetSim::BeginAttempts(uint32_t a) {
  Agent& agent = m_vecAgents[a];
  if (!agent.strRemembered.empty() &&
      !nivex::KeepRemembered(agent.nRememberedAtMs, NowMs(), m_settings)) {
    agent.strRemembered.clear();
  }
  const std::vector<std::string>& names = m_vecNames;
  agent.order =
      std::make_unique<nivex::CFailoverOrder>(agent.strRemembered, [&names] { return names; });
  NextAttempt(a);
}

void CFleetSim::NextAttempt(uint32_t a) {
  Agent& agent = m_vecAgents[a];
  std::string domain;
  if (!agent.order->Next(domain)) {
    EndCall(a, false);
    return;
  }
  StartAttempt(a, ServerIndex(domain));
}

void CFleetSim::StartAttempt(uint32_t a, int server) {
  Agent& agent = m_vecAgents[a];
  ++agent.nToken;
  agent.nServer = server;
  agent.dAttemptStart = m_dNow;
  agent.bAnswered = false;
  agent.bHoldsSlot = false;
  agent.nConnectLimitMs =
      agent.memory.ConnectLimitMs(m_vecNames[server], m_sc.nConnectLimitMs, NowMs(), m_settings);
  Count(m_vecRequests, server, m_dNow, 1);
  m_vecRequestTotal[server] += 1;
  m_vecContentTotal[server] += 1;
  m_vecRoundRequests[agent.nRound][server] += 1;
  Push(m_dNow + m_sc.nTimeoutMs / 1000.0, kDeadline, a, 0, agent.nToken);
  // The engine reuses a kept connection idle for at most its bound (whole seconds, as libcurl
  // counts), if the server has not closed it.
  const Kept& kept = agent.kept[server];
  const double idle = m_dNow - kept.dLastUse;
  agent.bReused = kept.dLastUse >= 0 && std::floor(idle) <= m_sc.dReuseIdleS &&
                  idle < m_vecServers[server].setup.dKeepAliveS;
  if (agent.bReused) {
    SendRequest(a);
  } else {
    agent.kept[server].dLastUse = -1;
    Connect(a);
  }
}

void CFleetSim::Connect(uint32_t a) {
  Agent& agent = m_vecAgents[a];
  agent.ePhase = EPhase::kConnect;
  agent.dConnectStart = m_dNow;
  agent.nSyn = 0;
  ++agent.nConnectSeq;
  Push(m_dNow + agent.nConnectLimitMs / 1000.0, kConnectFail, a, agent.nConnectSeq, agent.nToken);
  Syn(a);
}

// One SYN. The kernel sends the first at once and retransmits after 1, 3, 7, 15, 31 s (a doubling
// RTO from 1 s) until the connect limit ends the attempt.
void CFleetSim::Syn(uint32_t a) {
  Agent& agent = m_vecAgents[a];
  Server& s = m_vecServers[agent.nServer];
  const double rtt = s.setup.dRttS;
  bool through = false;
  if (s.eState == EState::kRefusing) {
    // Answered with a reset.
    Push(m_dNow + rtt, kConnectFail, a, agent.nConnectSeq, agent.nToken);
    return;
  }
  if (s.eState == EState::kUp) {
    std::uniform_real_distribution<double> draw(0.0, 1.0);
    const bool lost = s.setup.dLoss > 0 && draw(m_rng) > (1 - s.setup.dLoss) * (1 - s.setup.dLoss);
    const bool full = s.nCapacity > 0 && s.nConnections >= s.nCapacity;
    through = !lost && !full;
  }
  if (through) {
    ++agent.nConnectSeq;  // the connect limit no longer applies
    ++s.nConnections;
    agent.bHoldsSlot = true;
    agent.kept[agent.nServer].nUserTimeoutMs = agent.nConnectLimitMs;
    Push(m_dNow + rtt, kRequestSent, a, 0, agent.nToken);
    agent.ePhase = EPhase::kRequest;
    return;
  }
  Count(m_vecConnFails, static_cast<size_t>(agent.nServer), m_dNow, 1);
  ++agent.nSyn;
  const double next = agent.dConnectStart + (std::pow(2.0, agent.nSyn) - 1.0);
  if (next < agent.dConnectStart + agent.nConnectLimitMs / 1000.0) {
    Push(next, kSyn, a, 0, agent.nToken);
  }
}

void CFleetSim::SendRequest(uint32_t a) {
  Agent& agent = m_vecAgents[a];
  Server& s = m_vecServers[agent.nServer];
  agent.ePhase = EPhase::kRequest;
  if (!agent.bHoldsSlot) {
    ++s.nConnections;  // a kept connection counts again once it carries a request
    agent.bHoldsSlot = true;
  }
  if (s.eState == EState::kUp) {
    Push(m_dNow + s.setup.dRttS, kFirstByte, a, 0, agent.nToken);
    return;
  }
  if (s.eState == EState::kRefusing) {
    // A reset: libcurl asks again on a fresh connection when this one was kept.
    Push(m_dNow + s.setup.dRttS, kRequestLost, a, 0, agent.nToken);
    return;
  }
  // Blackholed: nothing acknowledges the request until TCP_USER_TIMEOUT gives up, which the
  // kernel notices at its next retransmission.
  std::uniform_real_distribution<double> slack(0.0, m_sc.dUserTimeoutSlackS);
  Push(m_dNow + agent.kept[agent.nServer].nUserTimeoutMs / 1000.0 + slack(m_rng), kRequestLost, a,
       0, agent.nToken);
}

void CFleetSim::StartTransfer(uint32_t a) {
  Agent& agent = m_vecAgents[a];
  agent.ePhase = EPhase::kTransfer;
  agent.bAnswered = true;
  const size_t server = static_cast<size_t>(agent.nServer);
  Flow& f = m_vecFlows[a];
  std::lognormal_distribution<double> pace(0.0, m_vecServers[server].setup.dFlowSigma);
  f.nToken = agent.nToken;
  f.dWeight = std::max(0.05, std::min(20.0, pace(m_rng)));
  f.bActive = true;
  f.bPaused = false;
  if (f.nListedOn != static_cast<int16_t>(server)) {
    m_vecServers[server].vecRunning.push_back(a);
    f.nListedOn = static_cast<int16_t>(server);
  }
  Join(server, a, m_sc.dSizeBytes);
}

void CFleetSim::FlowsDone(size_t server) {
  Server& s = m_vecServers[server];
  Advance(s);
  std::vector<uint32_t> done;
  while (!s.heap.empty()) {
    const auto top = s.heap.top();
    const Flow& f = m_vecFlows[top.second];
    if (!f.bActive || f.bPaused || f.dKey != top.first) {
      s.heap.pop();
      continue;
    }
    if (top.first > s.dService + 1e-9 * std::max(1.0, top.first)) break;
    s.heap.pop();
    done.push_back(top.second);
  }
  for (uint32_t id : done) {
    Flow& f = m_vecFlows[id];
    s.dWeightSum = std::max(0.0, s.dWeightSum - f.dWeight);
    if (s.dWeightSum < 1e-12) s.dWeightSum = 0;
    f.bActive = false;
  }
  Reschedule(server);
  for (uint32_t a : done) {
    Agent& agent = m_vecAgents[a];
    if (agent.nToken != m_vecFlows[a].nToken) continue;
    Count(m_vecMiB, server, m_dNow, m_sc.dSizeBytes / 1048576.0);
    // The companion: one request on the same connection.
    agent.ePhase = EPhase::kCompanion;
    Count(m_vecRequests, server, m_dNow, 1);
    m_vecRequestTotal[server] += 1;
    m_vecRoundRequests[agent.nRound][server] += 1;
    Push(m_dNow + s.setup.dRttS, kCompanionDone, a, 0, agent.nToken);
  }
}

void CFleetSim::ServerState(size_t server, EState state) {
  Server& s = m_vecServers[server];
  const EState before = s.eState;
  s.eState = state;
  if (before == state) return;
  Advance(s);
  std::vector<uint32_t> running;
  running.swap(s.vecRunning);
  for (uint32_t a : running) {
    Flow& f = m_vecFlows[a];
    if (f.nListedOn != static_cast<int16_t>(server)) continue;  // listed elsewhere now
    if (!f.bActive || m_vecAgents[a].nToken != f.nToken) {
      f.nListedOn = -1;
      continue;
    }
    if (state == EState::kRefusing) {
      // A reset ends it at once; the answer had begun.
      f.nListedOn = -1;
      EndAttempt(a, false, nivex::EAttemptEnd::kFailed);
      continue;
    }
    s.vecRunning.push_back(a);
    if (state == EState::kBlackholed && !f.bPaused) {
      f.dRemaining = Leave(server, a);
      f.bPaused = true;
      f.dPausedAt = m_dNow;
      ++f.nPauseSeq;
      Push(m_dNow + m_sc.dStallLimitS, kStall, a, f.nPauseSeq, f.nToken);
    } else if (state == EState::kUp && f.bPaused) {
      // The server retransmits with a doubling timeout from 200 ms; the first retransmission
      // after the path is back moves the transfer again.
      const double out = m_dNow - f.dPausedAt;
      double offset = 0.2;
      while (offset < out) offset = offset * 2 + 0.2;
      Push(f.dPausedAt + offset, kResume, a, f.nPauseSeq, f.nToken);
    }
  }
  Reschedule(server);
}

void CFleetSim::EndAttempt(uint32_t a, bool ok, nivex::EAttemptEnd end) {
  Agent& agent = m_vecAgents[a];
  const size_t server = static_cast<size_t>(agent.nServer);
  DropFlow(a);
  if (agent.bHoldsSlot) {
    --m_vecServers[server].nConnections;
    agent.bHoldsSlot = false;
  }
  ++agent.nToken;  // every pending event of the attempt is stale now
  agent.ePhase = EPhase::kIdle;
  // A connection that failed is closed; one that delivered is kept.
  agent.kept[server].dLastUse = ok ? m_dNow : -1;
  agent.memory.NoteAttempt(m_vecNames[server], end, NowMs(), m_settings);
  if (ok) {
    if (agent.order->FromList()) {
      agent.strRemembered = m_vecNames[server];
      agent.nRememberedAtMs = NowMs();
    }
    Count(m_vecDone, server, m_dNow, 1);
    RoundRecord& r = m_vecRecords[a * m_sc.vecRoundAt.size() + agent.nRound];
    r.nDeliveredBy = static_cast<int8_t>(server);
    EndCall(a, true);
    return;
  }
  NextAttempt(a);
}

void CFleetSim::EndCall(uint32_t a, bool ok) {
  Agent& agent = m_vecAgents[a];
  agent.memory.NoteRequest(ok);
  agent.order.reset();
  const size_t rounds = m_sc.vecRoundAt.size();
  RoundRecord& r = m_vecRecords[a * rounds + agent.nRound];
  const double nextAt = agent.nRound + 1 < rounds ? m_sc.vecRoundAt[agent.nRound + 1]
                                                  : std::numeric_limits<double>::max();
  if (!ok && m_sc.dRetryAfterS >= 0 && m_dNow + m_sc.dRetryAfterS < nextAt) {
    Push(m_dNow + m_sc.dRetryAfterS, kStartCall, a, 0, 0);
    return;
  }
  r.fStart = static_cast<float>(agent.dJobStart);
  r.fDuration = ok ? static_cast<float>(m_dNow - agent.dJobStart) : -1.0f;
  agent.bCallOpen = false;
  if (agent.nRound + 1 >= rounds) return;
  ++agent.nRound;
  // The next round at its time (spread over the window), or at once when this one ran late.
  std::uniform_real_distribution<double> spread(0.0, 1.0);
  const double planned = m_sc.vecRoundAt[agent.nRound] + spread(m_rng) * m_sc.dRoundSpreadS;
  Push(std::max(planned, m_dNow), kStartCall, a, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Figures.

double Percentile(std::vector<float> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t rank =
      std::max<size_t>(1, static_cast<size_t>(std::ceil(p / 100.0 * values.size())));
  return values[rank - 1];
}

double Round2(double v) { return std::round(v * 100.0) / 100.0; }

Json::Value CFleetSim::Summary() const {
  Json::Value out;
  const size_t rounds = m_sc.vecRoundAt.size();
  const double agents = static_cast<double>(m_vecAgents.size());
  out["scenario"] = m_sc.strName;
  out["agents"] = Json::Int64(m_sc.nAgents);
  out["rounds"] = Json::UInt64(rounds);
  out["settings"]["remember_server_seconds"] = m_sc.nRememberServerSeconds;
  out["settings"]["outage_wait_seconds"] = m_sc.nOutageWaitSeconds;
  out["calls"] = Json::UInt64(m_nCalls);
  out["outage_waits"] = Json::UInt64(m_nWaits);
  out["outage_wait_seconds_per_agent"] = Round2(m_dWaitSeconds / agents);
  std::vector<float> all;
  uint64_t verified = 0, failed = 0;
  for (size_t k = 0; k < rounds; ++k) {
    std::vector<float> d;
    std::map<std::string, uint64_t> by;
    uint64_t fails = 0;
    for (size_t a = 0; a < m_vecAgents.size(); ++a) {
      const RoundRecord& r = m_vecRecords[a * rounds + k];
      if (r.fDuration >= 0) {
        d.push_back(r.fDuration);
        all.push_back(r.fDuration);
        ++by[m_vecNames[r.nDeliveredBy]];
      } else {
        ++fails;
      }
    }
    verified += d.size();
    failed += fails;
    Json::Value round;
    round["round"] = Json::UInt64(k);
    round["at_s"] = m_sc.vecRoundAt[k];
    round["verified"] = Json::UInt64(d.size());
    round["failed"] = Json::UInt64(fails);
    round["p50_s"] = Round2(Percentile(d, 50));
    round["p95_s"] = Round2(Percentile(d, 95));
    round["p99_s"] = Round2(Percentile(d, 99));
    round["max_s"] = Round2(d.empty() ? -1 : *std::max_element(d.begin(), d.end()));
    for (const auto& [name, count] : by) round["delivered_by"][name] = Json::UInt64(count);
    for (size_t s = 0; s < m_vecServers.size(); ++s) {
      round["requests_per_agent"][m_vecNames[s]] = Round2(m_vecRoundRequests[k][s] / agents);
    }
    out["per_round"].append(round);
  }
  out["downloads"] = Json::UInt64(verified + failed);
  out["verified"] = Json::UInt64(verified);
  out["failed"] = Json::UInt64(failed);
  out["p50_s"] = Round2(Percentile(all, 50));
  out["p95_s"] = Round2(Percentile(all, 95));
  out["p99_s"] = Round2(Percentile(all, 99));
  double total = 0;
  for (size_t s = 0; s < m_vecServers.size(); ++s) {
    const std::string& name = m_vecNames[s];
    out["requests_per_agent"][name] = Round2(m_vecRequestTotal[s] / agents);
    out["content_requests_per_agent"][name] = Round2(m_vecContentTotal[s] / agents);
    total += m_vecRequestTotal[s];
    // Peak requests per second (bins of bin_s seconds) and when.
    double peak = 0, peakAt = 0;
    if (s < m_vecRequests.size()) {
      for (size_t b = 0; b < m_vecRequests[s].size(); ++b) {
        if (m_vecRequests[s][b] > peak) {
          peak = m_vecRequests[s][b];
          peakAt = b * m_sc.dBinS;
        }
      }
    }
    out["peak_requests_per_s"][name] = Round2(peak / m_sc.dBinS);
    out["peak_requests_at_s"][name] = peakAt;
  }
  out["requests_per_agent_total"] = Round2(total / agents);
  out["requests_per_download"] = Round2(total / std::max(1.0, agents * rounds));

  // After each recovery of the first server: the first round of each agent that starts after
  // it, and the first that starts more than remember_server_seconds after it, by who delivered;
  // and when the downloads of a whole minute were again at least 95 % the first server's.
  const ServerSpec& first = m_vecServers[0].setup;
  EState state = EState::kUp;
  for (const Fault& f : first.vecFaults) {
    const bool recovery = state != EState::kUp && f.eState == EState::kUp;
    state = f.eState;
    if (!recovery) continue;
    Json::Value rec;
    rec["recovered_at_s"] = f.dAt;
    for (double after : {0.0, static_cast<double>(m_sc.nRememberServerSeconds)}) {
      std::map<std::string, uint64_t> by;
      uint64_t agentsSeen = 0;
      for (size_t a = 0; a < m_vecAgents.size(); ++a) {
        for (size_t k = 0; k < rounds; ++k) {
          const RoundRecord& r = m_vecRecords[a * rounds + k];
          if (r.fStart > f.dAt + after) {
            ++agentsSeen;
            ++by[r.fDuration >= 0 ? m_vecNames[r.nDeliveredBy] : std::string("failed")];
            break;
          }
        }
      }
      Json::Value& into = after == 0.0 ? rec["next_download"] : rec["next_download_after_remember"];
      into["agents"] = Json::UInt64(agentsSeen);
      for (const auto& [name, count] : by) into["delivered_by"][name] = Json::UInt64(count);
    }
    // Balanced again: the first moment after the recovery at which a download completes and
    // the first server delivers at least 95 % of the downloads of the minute that begins then.
    const size_t perMinute = static_cast<size_t>(std::max(1.0, 60.0 / m_sc.dBinS));
    size_t bins = 0;
    for (const auto& done : m_vecDone) bins = std::max(bins, done.size());
    auto doneIn = [&](size_t server, size_t bin) {
      return server < m_vecDone.size() && bin < m_vecDone[server].size() ? m_vecDone[server][bin]
                                                                         : 0.0;
    };
    double balancedAt = -1;
    for (size_t b = Bin(f.dAt); b < bins && balancedAt < 0; ++b) {
      double here = 0;
      for (size_t s = 0; s < m_vecServers.size(); ++s) here += doneIn(s, b);
      if (here == 0) continue;
      double mine = 0, everyone = 0;
      for (size_t s = 0; s < m_vecServers.size(); ++s) {
        for (size_t i = b; i < b + perMinute; ++i) {
          everyone += doneIn(s, i);
          if (s == 0) mine += doneIn(s, i);
        }
      }
      if (mine >= 0.95 * everyone) balancedAt = b * m_sc.dBinS;
    }
    rec["balanced_after_s"] = balancedAt < 0 ? Json::Value() : Json::Value(balancedAt - f.dAt);
    out["after_recovery"].append(rec);
  }
  return out;
}

void CFleetSim::WriteSeries(const std::string& path) const {
  std::ofstream out(path);
  out << "# t_s";
  for (const std::string& n : m_vecNames) {
    out << " " << n << "_requests " << n << "_syn_lost " << n << "_mib " << n << "_done";
  }
  out << "\n";
  size_t bins = 0;
  for (const auto* series : {&m_vecRequests, &m_vecConnFails, &m_vecMiB, &m_vecDone}) {
    for (const auto& s : *series) bins = std::max(bins, s.size());
  }
  auto at = [](const std::vector<std::vector<double>>& series, size_t s, size_t b) {
    return s < series.size() && b < series[s].size() ? series[s][b] : 0.0;
  };
  for (size_t b = 0; b < bins; ++b) {
    out << b * m_sc.dBinS;
    for (size_t s = 0; s < m_vecNames.size(); ++s) {
      out << " " << at(m_vecRequests, s, b) / m_sc.dBinS << " "
          << at(m_vecConnFails, s, b) / m_sc.dBinS << " " << at(m_vecMiB, s, b) / m_sc.dBinS << " "
          << at(m_vecDone, s, b) / m_sc.dBinS;
    }
    out << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenarioPath, outDir;
  std::vector<std::string> sets;
  int64_t agents = -1;
  int64_t seed = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Fail(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--scenario") {
      scenarioPath = value;
    } else if (name == "--out") {
      outDir = value;
    } else if (name == "--agents") {
      agents = std::strtoll(value.c_str(), nullptr, 10);
    } else if (name == "--seed") {
      seed = std::strtoll(value.c_str(), nullptr, 10);
    } else if (name == "--set") {
      sets.push_back(value);
    } else {
      Fail("unknown option " + name);
    }
  }
  if (scenarioPath.empty() || outDir.empty()) {
    Fail(
        "usage: nivexFleetSim --scenario FILE --out DIR [--agents N] [--set KEY=VALUE] [--seed N]");
  }
  Scenario scenario = LoadScenario(scenarioPath, sets);
  if (agents > 0) scenario.nAgents = agents;
  if (seed >= 0) scenario.nSeed = static_cast<uint64_t>(seed);

  const auto start = std::chrono::steady_clock::now();
  CFleetSim sim(scenario);
  sim.Run();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  Json::Value summary = sim.Summary();
  summary["events"] = Json::UInt64(sim.Events());
  summary["run_seconds"] = Round2(seconds);
  std::ofstream out(outDir + "/summary.json");
  if (!out) Fail("cannot write into " + outDir);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = " ";
  out << Json::writeString(writer, summary) << "\n";
  sim.WriteSeries(outDir + "/series.tsv");
  std::cout << scenario.strName << ": " << scenario.nAgents << " agents, "
            << scenario.vecRoundAt.size() << " rounds, " << sim.Events() << " events in "
            << Round2(seconds) << " s\n";
  return 0;
}
