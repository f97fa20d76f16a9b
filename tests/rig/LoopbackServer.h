// CLoopbackServer: a TCP listener on an ephemeral 127.0.0.1 port that serves each connection
// on a thread of its own with the function it was given, for the rig's and the tests' own small
// servers that speak raw bytes.
//
// Lifetime: the constructor binds, listens and starts accepting (Port() 0 when it could not);
// the destructor stops accepting, raises Stopping() for the serving functions (which must look
// at it in their waits and return soon after) and joins every thread. A connection's descriptor
// is closed once its serving function returns. Thread-safe; nothing throws.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nivextest {

// Binds a listening socket to 127.0.0.1 on an ephemeral port; -1 on failure.
int ListenOnLoopback(int& port);

class CLoopbackServer {
 public:
  using Serve = std::function<void(int client)>;
  explicit CLoopbackServer(Serve serve);
  ~CLoopbackServer();
  CLoopbackServer(const CLoopbackServer&) = delete;
  CLoopbackServer& operator=(const CLoopbackServer&) = delete;

  int Port() const { return m_nPort; }
  bool Stopping() const { return m_bStop.load(); }

 private:
  void Loop();

  Serve m_serve;
  int m_nFd = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  std::mutex m_lock;  // guards m_vecConnections
  std::vector<std::thread> m_vecConnections;
};

}  // namespace nivextest
