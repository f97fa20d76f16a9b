#include "InteropServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "rig/HttpTestServer.h"
#include "rig/TestPki.h"

namespace nivextest {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kApache[] = "/usr/sbin/apache2";
constexpr char kLighttpd[] = "/usr/sbin/lighttpd";
constexpr char kApacheModules[] = "/usr/lib/apache2/modules";
constexpr char kTokenName[] = "interop-token";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

int LoopbackSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port == 0) {
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port)
                                                                          : 0;
}

// The body of a plain GET of path, or "" (enough to tell our server from another listener).
std::string PlainGet(int port, const std::string& path) {
  const int fd = LoopbackSocket(port);
  if (fd < 0) return "";
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const std::string request =
      "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// A user the server may drop to when it starts as root, who can read the files it serves.
struct Unprivileged {
  std::string strUser;
  std::string strGroup;
  uid_t nUid = 0;
  gid_t nGid = 0;
};

bool FindUnprivileged(Unprivileged& who) {
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return false;
  const group* grp = ::getgrgid(user->pw_gid);
  who.strUser = user->pw_name;
  who.strGroup = grp != nullptr ? grp->gr_name : std::to_string(user->pw_gid);
  who.nUid = user->pw_uid;
  who.nGid = user->pw_gid;
  return true;
}

}  // namespace

CInteropServer::CInteropServer(EServerKind kind) : m_eKind(kind) {
  if (::access(kind == EServerKind::kApache ? kApache : kLighttpd, X_OK) != 0) {
    m_strError = std::string(Name()) + " is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  if (!CTestPki::Shared().Ok()) {
    m_strError = "the test PKI could not be made";
    return;
  }
  // A server that starts as root serves as "nobody": its directory must be one that user can
  // reach, so it is made under /tmp then, whatever TMPDIR says.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(::geteuid() != 0 && base && *base ? base : "/tmp") + "/nivex-interop-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    m_strError = "cannot make a directory for the server";
    return;
  }
  m_strDir = tmpl;
  ::chmod(m_strDir.c_str(), 0755);
  ::mkdir(InDir("htdocs").c_str(), 0755);
  ::chmod(InDir("htdocs").c_str(), 0755);
  // lighttpd opens its logs after it dropped its rights.
  ::mkdir(InDir("logs").c_str(), 0755);
  Unprivileged who;
  if (::geteuid() == 0 && FindUnprivileged(who)) {
    if (::chown(InDir("logs").c_str(), who.nUid, who.nGid) != 0) {
      m_strError = "cannot hand the log directory to " + who.strUser;
      return;
    }
  }
  // The certificate and its key, readable by the server before it drops its rights.
  WriteFile(InDir("cert.pem"), ReadFile(CTestPki::Shared().CertFile(ECertKind::kValid)), 0644);
  WriteFile(InDir("key.pem"), ReadFile(CTestPki::Shared().KeyFile()), 0600);
  std::random_device random;
  m_strToken = std::to_string(random()) + "-" + std::to_string(random());
  WriteFile(InDir("htdocs/") + kTokenName, m_strToken, 0644);

  for (int attempt = 0; attempt < 5; ++attempt) {
    bool bRetry = false;
    if (StartOnce(bRetry)) return;
    if (!bRetry) break;
  }
}

CInteropServer::~CInteropServer() {
  Stop();
  if (!m_strDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_strDir, ec);
  }
}

const char* CInteropServer::Name() const {
  return m_eKind == EServerKind::kApache ? "apache2" : "lighttpd";
}

void CInteropServer::WriteConfig() const {
  const std::string dir = m_strDir;
  const std::string port = std::to_string(m_nPort);
  const std::string tls = std::to_string(m_nTlsPort);
  Unprivileged who;
  const bool bDrop = ::geteuid() == 0 && FindUnprivileged(who);
  std::ostringstream conf;
  if (m_eKind == EServerKind::kApache) {
    const std::string m = kApacheModules;
    conf << "ServerRoot \"" << dir << "\"\n"
         << "ServerName 127.0.0.1\n"
         << "Listen 127.0.0.1:" << port << "\n"
         << "Listen 127.0.0.1:" << tls << "\n"
         << "PidFile " << dir << "/apache2.pid\n"
         << "DefaultRuntimeDir " << dir << "\n"
         << "ErrorLog " << dir << "/logs/error.log\n"
         << "LogLevel warn\n"
         << "LogFormat \"%U %>s\" interop\n"
         << "CustomLog " << dir << "/logs/access.log interop\n";
    for (const char* module : {"mpm_event", "authz_core", "alias", "deflate", "env", "ratelimit",
                               "ssl", "socache_shmcb"}) {
      conf << "LoadModule " << module << "_module " << m << "/mod_" << module << ".so\n";
    }
    if (bDrop) conf << "User " << who.strUser << "\nGroup " << who.strGroup << "\n";
    conf << "StartServers 1\nServerLimit 2\nThreadsPerChild 32\nMaxRequestWorkers 64\n"
         << "MinSpareThreads 4\nMaxSpareThreads 64\n"
         << "KeepAliveTimeout 5\n"
         << "SSLSessionCache none\n"
         << "DocumentRoot " << dir << "/htdocs\n"
         << "<Directory " << dir << "/htdocs>\n  Require all granted\n</Directory>\n"
         << "Alias /slow/ " << dir << "/htdocs/\n"
         << "Alias /gzip/ " << dir << "/htdocs/\n"
         << "<Location /slow/>\n  SetOutputFilter RATE_LIMIT\n  SetEnv rate-limit " << kSlowKiBps
         << "\n</Location>\n"
         << "<Location /gzip/>\n  SetOutputFilter DEFLATE\n  SetEnv force-gzip 1\n</Location>\n"
         << "<VirtualHost 127.0.0.1:" << tls << ">\n"
         << "  SSLEngine on\n"
         << "  SSLCertificateFile " << dir << "/cert.pem\n"
         << "  SSLCertificateKeyFile " << dir << "/key.pem\n"
         << "</VirtualHost>\n";
    WriteFile(InDir("apache2.conf"), conf.str(), 0644);
  } else {
    conf << "server.document-root = \"" << dir << "/htdocs\"\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << port << "\n"
         << "server.errorlog = \"" << dir << "/logs/error.log\"\n"
         << "server.modules = (\"mod_alias\", \"mod_setenv\", \"mod_deflate\", "
            "\"mod_accesslog\", \"mod_openssl\")\n"
         // Every request looks at the file again: a file replaced between two calls is seen.
         << "server.stat-cache-engine = \"disable\"\n"
         // lighttpd sends its validators (ETag, Last-Modified) only for files of a known type.
         << "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
         << "accesslog.filename = \"" << dir << "/logs/access.log\"\n"
         << "alias.url = (\"/slow/\" => \"" << dir << "/htdocs/\", \"/gzip/\" => \"" << dir
         << "/htdocs/\")\n"
         << "$HTTP[\"url\"] =~ \"^/slow/\" {\n  connection.kbytes-per-second = " << kSlowKiBps
         << "\n}\n"
         << "$HTTP[\"url\"] =~ \"^/gzip/\" {\n"
         << "  setenv.set-request-header = (\"Accept-Encoding\" => \"gzip\")\n"
         << "  deflate.mimetypes = (\"\")\n"
         << "  deflate.allowed-encodings = (\"gzip\")\n}\n"
         << "$SERVER[\"socket\"] == \"127.0.0.1:" << tls << "\" {\n"
         << "  ssl.engine = \"enable\"\n"
         << "  ssl.pemfile = \"" << dir << "/cert.pem\"\n"
         << "  ssl.privkey = \"" << dir << "/key.pem\"\n}\n";
    if (bDrop) {
      conf << "server.username = \"" << who.strUser << "\"\nserver.groupname = \"" << who.strGroup
           << "\"\n";
    }
    WriteFile(InDir("lighttpd.conf"), conf.str(), 0644);
  }
}

bool CInteropServer::StartOnce(bool& bRetry) {
  bRetry = false;
  // Two ports that were free a moment ago, both held until both are known, so they differ.
  const int plainFd = LoopbackSocket(0);
  const int tlsFd = LoopbackSocket(0);
  m_nPort = plainFd >= 0 ? PortOf(plainFd) : 0;
  m_nTlsPort = tlsFd >= 0 ? PortOf(tlsFd) : 0;
  if (plainFd >= 0) ::close(plainFd);
  if (tlsFd >= 0) ::close(tlsFd);
  if (m_nPort == 0 || m_nTlsPort == 0) {
    m_strError = "no free port on 127.0.0.1";
    return false;
  }
  WriteConfig();
  std::vector<std::string> args;
  if (m_eKind == EServerKind::kApache) {
    args = {kApache, "-f", InDir("apache2.conf"), "-DFOREGROUND"};
  } else {
    args = {kLighttpd, "-D", "-f", InDir("lighttpd.conf")};
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string outPath = InDir("server.out");
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe after fork in a process with threads.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) {
    m_strError = "cannot start " + std::string(Name());
    return false;
  }
  ::setpgid(pid, pid);
  m_nPid = pid;
  std::string why;
  if (WaitUntilServing(why)) return true;

  const std::string said = ReadFile(outPath) + ReadFile(InDir("logs/error.log"));
  Stop();
  bRetry = said.find("Address already in use") != std::string::npos ||
           said.find("could not bind") != std::string::npos ||
           said.find("not our server") != std::string::npos || why == "not our server";
  m_strError = std::string(Name()) + " did not start (" + why + "):\n" + said;
  return false;
}

bool CInteropServer::WaitUntilServing(std::string& why) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  const std::string tokenPath = std::string("/") + kTokenName;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(m_nPid, &status, WNOHANG) == m_nPid) {
      m_nPid = -1;
      why = "it ended with status " +
            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      return false;
    }
    const int plain = LoopbackSocket(m_nPort);
    const int tls = LoopbackSocket(m_nTlsPort);
    const bool both = plain >= 0 && tls >= 0;
    if (plain >= 0) ::close(plain);
    if (tls >= 0) ::close(tls);
    if (both) {
      // Someone listens on both ports: it must be this server.
      if (PlainGet(m_nPort, tokenPath) == m_strToken) return true;
      why = "not our server";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why = "it did not listen within 20 s";
  return false;
}

void CInteropServer::Stop() {
  if (m_nPid <= 0) return;
  // The whole group: apache's workers too. The leader is waited for without being reaped, so
  // the group's id is still this server's when the stragglers get SIGKILL.
  ::kill(-m_nPid, SIGTERM);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    siginfo_t info{};
    if (::waitid(P_PID, m_nPid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == m_nPid) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-m_nPid, SIGKILL);
  ::waitpid(m_nPid, nullptr, 0);
  m_nPid = -1;
}

void CInteropServer::AddFile(const std::string& name, const std::string& content, time_t mtime) {
  const std::string path = InDir("htdocs/" + name);
  const std::string fresh = InDir("htdocs/.new-" + name);
  WriteFile(fresh, content, 0644);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, fresh.c_str(), times, 0);
  ::rename(fresh.c_str(), path.c_str());
}

void CInteropServer::AddFileWithMd5(const std::string& name, const std::string& content,
                                    time_t mtime) {
  AddFile(name, content, mtime);
  AddFile(name + ".md5", CHttpTestServer::Md5Hex(content), mtime);
}

std::string CInteropServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

std::string CInteropServer::TlsUrl(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(m_nTlsPort) + path;
}

std::string CInteropServer::LoggedStatuses(const std::string& path) const {
  if (m_eKind != EServerKind::kApache) return "";
  std::istringstream log(ReadFile(InDir("logs/access.log")));
  std::string line;
  std::string statuses;
  while (std::getline(log, line)) {
    const size_t space = line.rfind(' ');
    if (space == std::string::npos || line.compare(0, space, path) != 0) continue;
    if (!statuses.empty()) statuses += " ";
    statuses += line.substr(space + 1);
  }
  return statuses;
}

}  // namespace nivextest
