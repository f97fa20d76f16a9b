// Small loopback TCP peers of the security tests, each on an ephemeral 127.0.0.1 port, started by
// its constructor and stopped (listener closed, every thread joined) by its destructor.
//
// CCanaryListener accepts connections and counts them without ever answering: a test that must
// prove that nothing connected to a port (a refused scheme, a refused redirect) points the
// request there and checks the count afterwards.
//
// CHostileServer is a server that lies and never stops: each request gets the head its handler
// writes (any status, any Content-Length or Content-Range, true or not; or a head that never
// ends) and a body that may go on for ever, as fast as the client takes it or at a set pace, until
// the client goes away or the server stops. The endless part is a fixed pattern by offset
// (PatternByte), so a test can tell whether what a client kept is a true prefix of what was sent.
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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rig/LoopbackServer.h"

namespace nivextest {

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

// What CHostileServer read of one request.
struct HostileRequest {
  std::string strMethod;  // "GET", "POST"
  std::string strPath;    // without the query
  std::string strRange;   // the Range header's value, "" when none
};

// What CHostileServer sends back. "Connection: close" and the blank line are added; the
// connection is closed after the body (one request per connection).
struct HostileAnswer {
  std::string strHead = "HTTP/1.1 200 OK\r\n";  // status line and header lines, each with CRLF
  std::string strBody;                          // sent right after the head
  bool bEndlessHead = false;  // instead: header lines without end after strHead, no body
  bool bEndless = false;      // then PatternByte(nEndlessFrom), PatternByte(nEndlessFrom + 1) ...
  uint64_t nEndlessFrom = 0;
  uint64_t nBytesPerSecond = 0;  // pace of the endless part; 0: as fast as the client reads
};

class CHostileServer {
 public:
  using Handler = std::function<HostileAnswer(const HostileRequest&)>;
  explicit CHostileServer(Handler handler);
  ~CHostileServer();
  CHostileServer(const CHostileServer&) = delete;
  CHostileServer& operator=(const CHostileServer&) = delete;

  int Port() const { return m_server.Port(); }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;
  std::vector<HostileRequest> Requests() const;
  // Body bytes handed to the kernel so far, over every connection.
  uint64_t BodyBytesSent() const { return m_nBodyBytes.load(); }

  // The byte of the endless pattern at offset, and count of them from first.
  static char PatternByte(uint64_t offset);
  static std::string Pattern(uint64_t first, size_t count);

 private:
  void Serve(int client);
  bool Send(int client, const char* data, size_t size);

  Handler m_handler;
  std::atomic<uint64_t> m_nBodyBytes{0};
  mutable std::mutex m_lock;                  // guards m_vecRequests
  std::vector<HostileRequest> m_vecRequests;  // guarded by m_lock
  CLoopbackServer m_server;  // last: stopped, with every connection, before the rest goes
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
  mutable std::mutex m_lock;  // guards the two members below
  std::vector<Socks5Request> m_vecRequests;
  std::vector<std::thread> m_vecTunnels;
};

}  // namespace nivextest
