#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace nivextest {

namespace {

// Waits up to 100 ms for a connection; -1 when none came (the loops look at their stop flag in
// between).
int AcceptSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 100) <= 0) return -1;
  return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool ReadExactly(int fd, void* buf, size_t size) {
  char* p = static_cast<char*>(buf);
  while (size > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 5000) <= 0) return false;
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t size) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes, the owner stops, or 30 s pass idle.
void Relay(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  for (int rounds = 0; rounds < 300 && !stop.load(); ++rounds) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int n = poll(p, 2, 100);
    if (n < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = read(p[i].fd, buf, sizeof buf);
        if (got <= 0 || !WriteAll(p[1 - i].fd, buf, static_cast<size_t>(got))) return;
        rounds = 0;
      }
    }
  }
}

}  // namespace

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

CCanaryListener::CCanaryListener() {
  m_nFd = ListenOnLoopback(m_nPort);
  if (m_nFd >= 0) m_thread = std::thread([this] { Loop(); });
}

CCanaryListener::~CCanaryListener() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_nFd >= 0) close(m_nFd);
}

void CCanaryListener::Loop() {
  while (!m_bStop.load()) {
    const int client = AcceptSome(m_nFd);
    if (client >= 0) {
      ++m_nConnections;
      close(client);
    }
  }
}

CRawAnswerServer::CRawAnswerServer(std::string answer) : m_strAnswer(std::move(answer)) {
  m_nFd = ListenOnLoopback(m_nPort);
  if (m_nFd >= 0) m_thread = std::thread([this] { Loop(); });
}

CRawAnswerServer::~CRawAnswerServer() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_nFd >= 0) close(m_nFd);
}

void CRawAnswerServer::Loop() {
  while (!m_bStop.load()) {
    const int client = AcceptSome(m_nFd);
    if (client < 0) continue;
    ++m_nConnections;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    WriteAll(client, m_strAnswer.data(), m_strAnswer.size());
    shutdown(client, SHUT_WR);
    close(client);
  }
}

CSocks5Recorder::CSocks5Recorder(int upstreamPort) : m_nUpstreamPort(upstreamPort) {
  m_nFd = ListenOnLoopback(m_nPort);
  if (m_nFd >= 0) m_thread = std::thread([this] { Loop(); });
}

CSocks5Recorder::~CSocks5Recorder() {
  m_bStop = true;
  if (m_thread.joinable()) m_thread.join();
  std::vector<std::thread> tunnels;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    tunnels.swap(m_vecTunnels);
  }
  for (std::thread& t : tunnels) t.join();
  if (m_nFd >= 0) close(m_nFd);
}

std::vector<Socks5Request> CSocks5Recorder::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_vecRequests;
}

void CSocks5Recorder::Loop() {
  while (!m_bStop.load()) {
    const int client = AcceptSome(m_nFd);
    if (client < 0) continue;
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecTunnels.emplace_back([this, client] {
      Serve(client);
      close(client);
    });
  }
}

void CSocks5Recorder::Serve(int client) {
  // Greeting: version 5, the methods offered; "no authentication" is chosen.
  unsigned char head[2];
  if (!ReadExactly(client, head, 2) || head[0] != 5) return;
  unsigned char methods[255];
  if (!ReadExactly(client, methods, head[1])) return;
  const unsigned char choice[2] = {5, 0};
  if (!WriteAll(client, choice, 2)) return;

  // Request: version, command, reserved, address type, address, port.
  unsigned char req[4];
  if (!ReadExactly(client, req, 4) || req[0] != 5) return;
  Socks5Request record;
  record.nAddressType = req[3];
  if (req[3] == 1) {
    unsigned char ip[4];
    if (!ReadExactly(client, ip, 4)) return;
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, ip, text, sizeof text);
    record.strHost = text;
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (!ReadExactly(client, &len, 1)) return;
    std::string name(len, '\0');
    if (len > 0 && !ReadExactly(client, &name[0], len)) return;
    record.strHost = name;
  } else if (req[3] == 4) {
    unsigned char ip[16];
    if (!ReadExactly(client, ip, 16)) return;
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, ip, text, sizeof text);
    record.strHost = text;
  } else {
    return;
  }
  unsigned char port[2];
  if (!ReadExactly(client, port, 2)) return;
  record.nPort = (port[0] << 8) | port[1];
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecRequests.push_back(record);
  }
  // Whatever was asked for, the tunnel goes to the test's own server on loopback.
  const int upstream = req[1] == 1 ? ConnectLoopback(m_nUpstreamPort) : -1;
  unsigned char reply[10] = {5, static_cast<unsigned char>(upstream >= 0 ? 0 : 1), 0, 1,
                             127, 0, 0, 1, 0, 0};
  if (!WriteAll(client, reply, sizeof reply) || upstream < 0) {
    if (upstream >= 0) close(upstream);
    return;
  }
  Relay(client, upstream, m_bStop);
  close(upstream);
}

}  // namespace nivextest
