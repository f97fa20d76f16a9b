/*
 * Runs microsocks as a child process and reads what it did from its log. The constructor creates a
 * temporary directory for the log and calls Start(), which picks a port, spawns the program with
 * its output sent to the log, and polls until the port accepts a connection. m_nPid above zero
 * marks a running child that still has to be reaped, while m_nPort outlives Stop() so that a
 * restart uses the same port. The query methods read the log afresh on each call.
 */
#include "rig/SocksProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

// Handed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace nivextest {

namespace {

// A port that was free a moment ago (bound and released). microsocks then takes it; should
// another socket win the race, Start() tries another one.
int FreeLoopbackPort() {
  // Close-on-exec keeps a child spawned meanwhile from inheriting the descriptor and holding the
  // port. sin_port stays 0, so the kernel picks a free port, which getsockname then reads back. A
  // result of 0 means failure.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Completes a bare TCP connection and closes it without any SOCKS exchange, so a probe asks for no
// tunnel.
bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

std::string MicrosocksPath() {
  for (const char* p : {"/usr/bin/microsocks", "/usr/local/bin/microsocks"}) {
    if (access(p, X_OK) == 0) return p;
  }
  // A name without a slash makes posix_spawnp search PATH.
  return "microsocks";
}

}  // namespace

CSocksProxy::CSocksProxy() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nivex-socks-XXXXXX";
  // mkdtemp fills in the X characters in place, so tmpl then holds the real name. On failure
  // m_strLogPath stays empty, which makes Start() return false.
  if (mkdtemp(tmpl.data())) {
    m_strDir = tmpl;
    m_strLogPath = m_strDir + "/microsocks.log";
  }
  Start();
}

CSocksProxy::~CSocksProxy() {
  Stop();
  if (!m_strDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_strDir, ec);
  }
}

bool CSocksProxy::Start() {
  if (m_nPid > 0) return true;
  if (m_strLogPath.empty()) return false;
  // A first start may try up to five different ports. After one success the port is fixed, and the
  // attempts all repeat that one, so URLs handed out earlier stay valid.
  const bool keepPort = m_nPort != 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = keepPort ? m_nPort : FreeLoopbackPort();
    if (port == 0) continue;
    std::string portText = std::to_string(port);
    std::string program = MicrosocksPath();
    // The pointers refer to program and portText, which must stay alive until the spawn call. The
    // null entry ends the list.
    std::vector<char*> argv = {const_cast<char*>(program.c_str()),  const_cast<char*>("-i"),
                               const_cast<char*>("127.0.0.1"),      const_cast<char*>("-p"),
                               const_cast<char*>(portText.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the lines of earlier runs, so ConnectCount() and SawConnectTo() cover the
    // time before a restart too.
    posix_spawn_file_actions_addopen(&actions, 1, m_strLogPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The program could not be launched, which another port would not change.
    if (rc != 0) return false;

    // Bounded wait until it accepts connections, or until it exits (port taken meanwhile).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool up = false, exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (CanConnect(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (up) {
      m_nPid = pid;
      m_nPort = port;
      return true;
    }
    // A child that exited was already reaped by waitpid above, so its pid must not be signalled
    // again. One that is still alive but never accepted is killed and reaped before the next
    // attempt.
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  return false;
}

void CSocksProxy::Stop() {
  if (m_nPid <= 0) return;
  kill(m_nPid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool reaped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(m_nPid, nullptr, WNOHANG) == m_nPid) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // SIGKILL cannot be ignored, so this blocking wait ends, and no zombie is left.
  if (!reaped) {
    kill(m_nPid, SIGKILL);
    waitpid(m_nPid, nullptr, 0);
  }
  m_nPid = -1;
}

bool CSocksProxy::IsRunning() const { return m_nPid > 0; }

std::string CSocksProxy::ProxyUrl() const {
  return "socks5h://127.0.0.1:" + std::to_string(m_nPort);
}

std::string CSocksProxy::Log() const {
  std::ifstream in(m_strLogPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool CSocksProxy::SawConnectTo(const std::string& hostPort) const {
  std::string needle = "connected to " + hostPort;
  std::string log = Log();
  size_t pos = 0;
  while ((pos = log.find(needle, pos)) != std::string::npos) {
    size_t end = pos + needle.size();
    // Whole host:port only: ":80" must not match ":8080".
    if (end == log.size() || log[end] == '\n' || log[end] == '\r') return true;
    pos = end;
  }
  return false;
}

size_t CSocksProxy::ConnectCount() const {
  std::string log = Log();
  size_t n = 0, pos = 0;
  while ((pos = log.find("connected to ", pos)) != std::string::npos) {
    ++n;
    // 13 is the length of "connected to ", so the search resumes behind the match.
    pos += 13;
  }
  return n;
}

}  // namespace nivextest
