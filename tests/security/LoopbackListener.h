// Small loopback TCP peers of the security tests, each on an ephemeral 127.0.0.1 port, started by
// its constructor and stopped (listener closed, every thread joined) by its destructor.
//
// CCanaryListener accepts connections and counts them without ever answering: a test that must
// prove that nothing connected to a port (a refused scheme, a refused redirect) points the
// request there and checks the count afterwards.
//
// CSocks5Recorder is a SOCKS5 proxy (no authentication, CONNECT only) that records each request
// it was asked for, as asked: the address type (1 IPv4, 3 host name, 4 IPv6), the host text and
// the port. It never resolves a name itself and connects every tunnel to one fixed loopback
// upstream port (the test's server), so a request for any host name ends at the test's server
// and nowhere else.
//
// Thread-safety: the counters and the record may be read from any thread. Failures show as
// Port() 0; nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nivextest {

// Binds a listening socket to 127.0.0.1 on an ephemeral port; -1 on failure.
int ListenOnLoopback(int& port);

class CCanaryListener {
 public:
  CCanaryListener();
  ~CCanaryListener();
  CCanaryListener(const CCanaryListener&) = delete;
  CCanaryListener& operator=(const CCanaryListener&) = delete;

  int Port() const { return m_nPort; }
  size_t Connections() const { return m_nConnections.load(); }

 private:
  void Loop();
  int m_nFd = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<size_t> m_nConnections{0};
  std::thread m_thread;
};

// CRawAnswerServer answers every connection with the same bytes, whatever was asked (after
// reading the request head), and then closes it: a server that sends exactly what a test wrote,
// malformed or not.
class CRawAnswerServer {
 public:
  explicit CRawAnswerServer(std::string answer);
  ~CRawAnswerServer();
  CRawAnswerServer(const CRawAnswerServer&) = delete;
  CRawAnswerServer& operator=(const CRawAnswerServer&) = delete;

  int Port() const { return m_nPort; }
  size_t Connections() const { return m_nConnections.load(); }

 private:
  void Loop();
  std::string m_strAnswer;
  int m_nFd = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<size_t> m_nConnections{0};
  std::thread m_thread;
};

struct Socks5Request {
  int nAddressType = 0;  // 1 IPv4, 3 host name, 4 IPv6
  std::string strHost;   // the name, or the address in text form
  int nPort = 0;
};

class CSocks5Recorder {
 public:
  explicit CSocks5Recorder(int upstreamPort);
  ~CSocks5Recorder();
  CSocks5Recorder(const CSocks5Recorder&) = delete;
  CSocks5Recorder& operator=(const CSocks5Recorder&) = delete;

  int Port() const { return m_nPort; }
  std::vector<Socks5Request> Requests() const;

 private:
  void Loop();
  void Serve(int client);

  int m_nUpstreamPort;
  int m_nFd = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  mutable std::mutex m_lock;              // guards the two members below
  std::vector<Socks5Request> m_vecRequests;
  std::vector<std::thread> m_vecTunnels;
};

}  // namespace nivextest
