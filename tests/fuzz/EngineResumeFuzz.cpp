// The engine's resumable and ranged downloads against a server that answers anything: a loopback
// server in this process sends the input as its raw HTTP answer (status line, head and body) to
// every request. libcurl reads the answer, the engine judges its status and Content-Range and
// decides where the body goes.
//
// What must hold whatever the server sends:
//   - resumable download of a partial file: while the answer is a 206, the bytes already in the
//     file are never changed (a continuation appends, it does not overwrite); a 416 that ends
//     the download leaves the file as it was;
//   - ranged download over an existing target: a failure leaves the old target as it was;
//   - no temporary file is ever left beside the target: only the resumable download's validator
//     of its partial file (vek::CSafeFile::ValidatorPath) may stay.
//
// The server is on 127.0.0.1 and every answer is stripped of what could send the engine
// elsewhere (see Loopback()), so the fuzzer's traffic never leaves this host.
//
// Input: a selector byte (bit 0: ranged instead of resumable; bits 1-7: size of the partial file
// in units of 7 bytes), then the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <strings.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "vek/HttpUtil.h"
#include "vek/SafeFile.h"

namespace {

class CRawServer {
 public:
  CRawServer() {
    m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_nFd < 0 || bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_nFd, 16) != 0 ||
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Loop(); });
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    close(m_nFd);
  }
  int Port() const { return m_nPort; }
  void SetAnswer(const std::string& answer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_strAnswer = answer;
  }

 private:
  void Loop() {
    while (!m_bStop.load()) {
      pollfd p{m_nFd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // The request head, then the answer, then the end of the connection.
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd c{client, POLLIN, 0};
        if (poll(&c, 1, 1000) <= 0) break;
        const ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        answer = m_strAnswer;
      }
      size_t off = 0;
      while (off < answer.size()) {
        const ssize_t n = send(client, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      shutdown(client, SHUT_WR);
      close(client);
    }
  }

  int m_nFd = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
  std::mutex m_lock;
  std::string m_strAnswer;  // guarded by m_lock
};

// The answer with every "location" (in any letter case) spoilt: the engine follows redirects,
// and a fuzzer that wrote a Location header would send it to any host. Alt-Svc is spoilt too.
std::string Loopback(std::string answer) {
  for (const char* word : {"location", "alt-svc"}) {
    const size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= answer.size(); ++i) {
      if (strncasecmp(answer.c_str() + i, word, n) == 0) answer[i] = '_';
    }
  }
  return answer;
}

CRawServer* g_pServer = nullptr;
vek::CHttpUtil* g_pEngine = nullptr;
std::string g_strDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Names in the directory other than the target and, when kept is set, its validator.
size_t StrayFiles(const std::string& target, bool bValidatorKept) {
  size_t n = 0;
  const std::string validator = vek::CSafeFile::ValidatorPath(target);
  if (DIR* d = opendir(g_strDir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string path = g_strDir + "/" + std::string(e->d_name);
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (path != target && !(bValidatorKept && path == validator)) ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  char tmpl[] = "/tmp/nivex-fuzz-resume-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_strDir = tmpl;
  g_pServer = new CRawServer();
  g_pEngine = new vek::CHttpUtil();
  std::atexit([] {
    delete g_pEngine;
    g_pServer->Stop();
    delete g_pServer;
    const std::string target = g_strDir + "/target.bin";
    unlink(target.c_str());
    rmdir(g_strDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nivexfuzz::CFuzzInput input(data, size);
  const uint8_t selector = input.Byte();
  const bool ranged = (selector & 1) != 0;
  const std::string answer = Loopback(input.Rest());
  const std::string before = "0123456" + std::string((selector >> 1) * 7, 'p');
  const std::string target = g_strDir + "/target.bin";
  WriteFile(target, before);
  g_pServer->SetAnswer(answer);

  vek::HttpUtilInfo info;
  info.strUrl = "http://127.0.0.1:" + std::to_string(g_pServer->Port()) + "/f.bin";
  info.strFilePath = target;
  info.nTimeout = 3000;
  info.nConnectTimeout = 1000;
  const bool ok =
      ranged ? g_pEngine->HttpRangeGetToFile(info) : g_pEngine->HttpResumableGetToFile(info);
  const std::string after = ReadFile(target);

  if (ranged) {
    if (!ok) FUZZ_CHECK(after == before);
  } else {
    if (info.nHttpCode == 206) FUZZ_CHECK(after.compare(0, before.size(), before) == 0);
    if (ok && info.nHttpCode == 416) FUZZ_CHECK(after == before);
  }
  // Neither download ever leaves a temporary file behind.
  FUZZ_CHECK(StrayFiles(target, !ranged) == 0);
  unlink(vek::CSafeFile::ValidatorPath(target).c_str());
  return 0;
}
