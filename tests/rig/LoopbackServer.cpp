#include "rig/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace nivextest {

int ListenOnLoopback(int& port) {
  port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

CLoopbackServer::CLoopbackServer(Serve serve) : m_serve(std::move(serve)) {
  m_nFd = ListenOnLoopback(m_nPort);
  if (m_nFd >= 0) m_thread = std::thread([this] { Loop(); });
}

CLoopbackServer::~CLoopbackServer() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    connections.swap(m_vecConnections);
  }
  for (std::thread& t : connections) t.join();
  if (m_nFd >= 0) close(m_nFd);
}

void CLoopbackServer::Loop() {
  while (!m_bStop.load()) {
    // In slices of 100 ms, so a stop is seen soon.
    pollfd p{m_nFd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int client = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecConnections.emplace_back([this, client] {
      m_serve(client);
      close(client);
    });
  }
}

}  // namespace nivextest
