// CSocksProxy: a real SOCKS5 proxy (the microsocks program) on a free 127.0.0.1 port, started
// by the constructor and stopped (SIGTERM, then SIGKILL, always reaped) by Stop() or the
// destructor.
//
// Tests prove that traffic went through it with SawConnectTo(): microsocks writes one line per
// tunnelled connection ("client[N] 127.0.0.1: connected to <host>:<port>"), which the fixture
// collects in a log file. Stopping it and seeing the same request fail is the other proof.
//
// Thread-safety: Log() and SawConnectTo() may be called from any thread; Start() and Stop()
// from one. A proxy that cannot start shows as IsRunning() false (the log says why); nothing
// throws.
#pragma once

#include <sys/types.h>
#include <string>

namespace nivextest {

class CSocksProxy {
 public:
  CSocksProxy();  // starts it
  ~CSocksProxy();
  CSocksProxy(const CSocksProxy&) = delete;
  CSocksProxy& operator=(const CSocksProxy&) = delete;

  // Starts it again after Stop() on the same port. True when it accepts connections.
  bool Start();
  void Stop();
  bool IsRunning() const;

  int Port() const { return m_nPort; }
  // "socks5h://127.0.0.1:<port>": host names are resolved by the proxy.
  std::string ProxyUrl() const;

  // microsocks's output so far.
  std::string Log() const;
  // True when the proxy tunnelled a connection to hostPort ("127.0.0.1:8080", "localhost:80").
  bool SawConnectTo(const std::string& hostPort) const;
  // Number of connections the proxy tunnelled so far.
  size_t ConnectCount() const;

 private:
  std::string m_strDir;  // temporary directory holding the log
  std::string m_strLogPath;
  int m_nPort = 0;
  pid_t m_nPid = -1;
};

}  // namespace nivextest
