#include "rig/HttpTestServer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace nivextest {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// How long Start() waits for the listening thread to come up.
constexpr auto kStartWait = std::chrono::seconds(5);
// Bodies are written in slices of this size, so a stop or a knob takes effect quickly.
constexpr size_t kSlice = 64 * 1024;

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// One file or handler answer being written: the bytes and the slice of them to send.
struct Payload {
  std::shared_ptr<const std::string> pContent;
  uint64_t nStart = 0;
  uint64_t nLength = 0;
};

// A single byte range "a-b", "a-" or "-n" against size. Returns 0 when the header is not of
// that form (the whole body is sent), 206 with start/length set, or 416.
int ParseSingleRange(const std::string& header, uint64_t size, uint64_t& start, uint64_t& length) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return 0;
  std::string rangeText = header.substr(prefix.size());
  if (rangeText.find(',') != std::string::npos) return 0;
  size_t dash = rangeText.find('-');
  if (dash == std::string::npos) return 0;
  std::string first = rangeText.substr(0, dash);
  std::string last = rangeText.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (first.empty()) {
    if (!digits(last)) return 0;
    uint64_t n = std::stoull(last);
    if (n == 0 || size == 0) return 416;
    n = std::min(n, size);
    start = size - n;
    length = n;
    return 206;
  }
  if (!digits(first) || (!last.empty() && !digits(last))) return 0;
  uint64_t a = std::stoull(first);
  if (a >= size) return 416;
  uint64_t b = last.empty() ? size - 1 : std::min<uint64_t>(std::stoull(last), size - 1);
  if (b < a) return 416;
  start = a;
  length = b - a + 1;
  return 206;
}

// The current time as an HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT").
std::string HttpDateNow() {
  const time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// Shuts down every connection that was accepted on port in this process. httplib lets an idle
// keep-alive connection wait for its full timeout before it notices the stop; shutting the
// socket down wakes it at once. The descriptor itself stays with httplib, which closes it.
void ShutdownAcceptedSockets(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof(local);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    len = sizeof(peer);
    // Only connected sockets: the listening one has no peer.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

}  // namespace

// ---- RecordedRequest ----

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& h : vecHeaders) {
    if (EqualNoCase(h.first, name)) return h.second;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const { return HeaderCount(name) > 0; }

size_t RecordedRequest::HeaderCount(const std::string& name) const {
  size_t n = 0;
  for (const auto& h : vecHeaders) n += EqualNoCase(h.first, name) ? 1 : 0;
  return n;
}

// ---- CHttpTestServer ----

struct CHttpTestServer::Impl {
  ServerOptions options;
  std::unique_ptr<httplib::Server> pServer;  // only touched by Start/Stop (m_startLock)
  std::thread listener;
  std::atomic<bool> bListening{false};  // true while listen_after_bind() runs
  std::mutex startLock;                 // serialises Start and Stop
  int nPort = 0;
  std::atomic<bool> bRunning{false};

  // Stop flag for stalls and trickles, with its wake-up.
  std::mutex stopLock;
  std::condition_variable stopCv;
  bool bStopping = false;  // guarded by stopLock

  mutable std::mutex lock;  // guards everything below
  std::map<std::string, std::shared_ptr<const std::string>> mapFiles;
  std::map<std::string, std::pair<std::string, std::string>> mapValidators;  // ETag, date
  std::map<std::string, std::pair<int, std::string>> mapRedirects;
  std::map<std::string, RigHandler> mapGet;
  std::map<std::string, RigHandler> mapPost;
  std::map<std::string, Behaviour> mapBehaviour;
  Behaviour defaultBehaviour;
  bool bHasDefault = false;
  std::map<std::string, int> mapSeen;  // requests per path, for Behaviour::nTimes
  std::vector<RecordedRequest> vecRequests;

  // Sleeps up to ms; false when the server stops meanwhile.
  bool Pause(int64_t ms) {
    std::unique_lock<std::mutex> guard(stopLock);
    return !stopCv.wait_for(guard, std::chrono::milliseconds(ms), [&] { return bStopping; });
  }
  bool Stopping() {
    std::lock_guard<std::mutex> guard(stopLock);
    return bStopping;
  }

  RecordedRequest Record(const httplib::Request& req) {
    RecordedRequest r;
    r.strMethod = req.method;
    r.strPath = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) r.strQuery = req.target.substr(q + 1);
    for (const auto& h : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
          h.first == "LOCAL_PORT") {
        continue;
      }
      r.vecHeaders.emplace_back(h.first, h.second);
    }
    r.strBody = req.body;
    for (const auto& f : req.files) {
      RecordedPart part;
      part.strName = f.second.name;
      part.strFileName = f.second.filename;
      part.strContentType = f.second.content_type;
      part.strContent = f.second.content;
      r.vecParts.push_back(std::move(part));
    }
    r.nRemotePort = req.remote_port;
    return r;
  }

  // The behaviour for this request (counting it), or the normal one.
  Behaviour TakeBehaviour(const std::string& path) {
    std::lock_guard<std::mutex> guard(lock);
    int seen = mapSeen[path]++;
    auto it = mapBehaviour.find(path);
    const Behaviour* b = nullptr;
    if (it != mapBehaviour.end()) {
      b = &it->second;
    } else if (bHasDefault) {
      b = &defaultBehaviour;
    }
    if (!b || (b->nTimes >= 0 && seen >= b->nTimes)) return Behaviour();
    return *b;
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    // Ranges are this server's business (with knobs); httplib must not apply them again.
    const_cast<httplib::Request&>(req).ranges.clear();
    RecordedRequest record = Record(req);
    RigHandler handler;
    std::shared_ptr<const std::string> file;
    std::pair<int, std::string> redirect{0, ""};
    std::pair<std::string, std::string> validators;
    {
      std::lock_guard<std::mutex> guard(lock);
      vecRequests.push_back(record);
      auto& handlers = (req.method == "POST") ? mapPost : mapGet;
      auto h = handlers.find(req.path);
      if (h != handlers.end() &&
          (req.method == "POST" || req.method == "GET" || req.method == "HEAD")) {
        handler = h->second;
      }
      auto r = mapRedirects.find(req.path);
      if (r != mapRedirects.end()) redirect = r->second;
      if (req.method == "GET" || req.method == "HEAD") {
        auto f = mapFiles.find(req.path);
        if (f != mapFiles.end()) file = f->second;
        auto v = mapValidators.find(req.path);
        if (v != mapValidators.end()) validators = v->second;
      }
    }
    Behaviour b = TakeBehaviour(req.path);

    if (b.nStallMs > 0 && b.nStallAtByte < 0 && !Pause(b.nStallMs)) {
      res.status = 503;
      return;
    }
    if (b.nStatus != 0) {
      res.status = b.nStatus;
      if (!b.strStatusBody.empty()) res.set_content(b.strStatusBody, "text/html");
      return;
    }
    if (redirect.first != 0) {
      res.status = redirect.first;
      res.set_header("Location", redirect.second);
      return;
    }

    auto content = std::make_shared<std::string>();
    int status = 200;
    std::string contentType = "application/octet-stream";
    bool ranged = false;
    if (handler) {
      RigResponse answer;
      try {
        answer = handler(record);
      } catch (...) {
        answer.nStatus = 500;
        answer.strBody = "handler threw";
      }
      status = answer.nStatus;
      *content = std::move(answer.strBody);
      contentType = answer.strContentType;
      for (const auto& h : answer.vecHeaders) res.set_header(h.first, h.second);
    } else if (file) {
      *content = *file;
      ranged = true;
    } else {
      res.status = 404;
      res.set_content("<html><body>404 Not Found</body></html>", "text/html");
      return;
    }

    if (b.bWrongBody) {
      if (content->empty()) {
        *content = "x";
      } else {
        for (auto& c : *content) c = static_cast<char>(c ^ 0x5A);
      }
    }

    Payload payload;
    payload.nStart = 0;
    payload.nLength = content->size();
    if (ranged) {
      res.set_header("Accept-Ranges", "bytes");
      const std::string& etag = validators.first;
      const std::string& modified = validators.second;
      if (!etag.empty()) res.set_header("ETag", etag);
      if (!modified.empty()) {
        res.set_header("Last-Modified", modified);
        res.set_header("Date", HttpDateNow());
      }
      // If-Range: the range only for the very file it names, compared strongly.
      const std::string ifRange = req.get_header_value("If-Range");
      const bool sameFile = ifRange.empty() ||
                            (!etag.empty() && etag.compare(0, 2, "W/") != 0 && ifRange == etag) ||
                            (!modified.empty() && ifRange == modified);
      std::string range = req.get_header_value("Range");
      if (!range.empty() && !b.bIgnoreRange && sameFile) {
        uint64_t start = 0, length = 0;
        int r = ParseSingleRange(range, content->size(), start, length);
        if (r == 416) {
          res.status = 416;
          if (!b.bNoContentRangeOn416) {
            res.set_header("Content-Range", "bytes */" + std::to_string(content->size()));
          }
          res.set_content("<html><body>416 Range Not Satisfiable</body></html>", "text/html");
          return;
        }
        if (r == 206) {
          status = 206;
          if (b.nMaxRangeBytes > 0) length = std::min<uint64_t>(length, b.nMaxRangeBytes);
          payload.nStart = start;
          payload.nLength = length;
          res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                              std::to_string(start + length - 1) + "/" +
                                              std::to_string(content->size()));
        }
      }
    }
    payload.pContent = content;
    res.status = status;

    const bool plain =
        b.nStallMs <= 0 && b.nCloseAfterBytes < 0 && b.nTrickleBytesPerSec <= 0 && !b.bChunked;
    if (plain && payload.nStart == 0 && payload.nLength == content->size()) {
      res.set_content(*content, contentType);
      return;
    }

    // The body is written by a provider that applies the knobs as bytes go out.
    auto stalled = std::make_shared<bool>(false);
    auto provide = [this, payload, b, stalled](size_t offset, httplib::DataSink& sink) {
      if (offset >= payload.nLength) {
        if (b.bChunked) sink.done();
        return true;
      }
      if (b.nStallMs > 0 && b.nStallAtByte >= 0 && !*stalled &&
          offset >= static_cast<uint64_t>(b.nStallAtByte)) {
        *stalled = true;
        if (!Pause(b.nStallMs)) return false;
      }
      if (Stopping()) return false;
      uint64_t n = std::min<uint64_t>(kSlice, payload.nLength - offset);
      if (b.nStallMs > 0 && b.nStallAtByte >= 0 && !*stalled &&
          static_cast<uint64_t>(b.nStallAtByte) > offset) {
        n = std::min<uint64_t>(n, b.nStallAtByte - offset);
      }
      if (b.nCloseAfterBytes >= 0) {
        if (offset >= static_cast<uint64_t>(b.nCloseAfterBytes)) return false;
        n = std::min<uint64_t>(n, b.nCloseAfterBytes - offset);
      }
      if (b.nTrickleBytesPerSec > 0) {
        // About 20 slices a second.
        uint64_t step = std::max<uint64_t>(1, b.nTrickleBytesPerSec / 20);
        n = std::min(n, step);
        if (offset > 0 && !Pause(static_cast<int64_t>(n * 1000 / b.nTrickleBytesPerSec))) {
          return false;
        }
      }
      return sink.write(payload.pContent->data() + payload.nStart + offset, n);
    };
    if (b.bChunked) {
      res.set_chunked_content_provider(
          contentType,
          [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_content_provider(payload.nLength, contentType,
                               [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    }
  }

  bool StartLocked() {
    if (bRunning) return true;
    {
      std::lock_guard<std::mutex> guard(stopLock);
      bStopping = false;
    }
    if (options.bTls) {
      const CTestPki& pki = CTestPki::Shared();
      if (!pki.Ok()) return false;
      pServer.reset(
          new httplib::SSLServer(pki.CertFile(options.eCert).c_str(), pki.KeyFile().c_str()));
    } else {
      pServer.reset(new httplib::Server());
    }
    if (!pServer->is_valid()) {
      pServer.reset();
      return false;
    }
    pServer->new_task_queue = [] { return new httplib::ThreadPool(24); };
    pServer->set_tcp_nodelay(true);
    pServer->set_keep_alive_max_count(100000);
    pServer->set_keep_alive_timeout(options.nKeepAliveSec);
    pServer->set_read_timeout(5, 0);
    pServer->set_write_timeout(5, 0);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    pServer->Get(".*", handle);
    pServer->Post(".*", handle);
    pServer->Put(".*", handle);
    pServer->Delete(".*", handle);
    pServer->Patch(".*", handle);
    pServer->Options(".*", handle);

    int wanted = nPort != 0 ? nPort : options.nPort;
    if (wanted > 0) {
      if (!pServer->bind_to_port(kLoopback, wanted)) {
        pServer.reset();
        return false;
      }
      nPort = wanted;
    } else {
      int port = pServer->bind_to_any_port(kLoopback);
      if (port <= 0) {
        pServer.reset();
        return false;
      }
      nPort = port;
    }
    httplib::Server* server = pServer.get();
    bListening = true;
    listener = std::thread([this, server] {
      server->listen_after_bind();
      bListening = false;
    });
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bRunning = server->is_running();
    if (!bRunning) StopLocked();
    return bRunning;
  }

  void StopLocked() {
    {
      std::lock_guard<std::mutex> guard(stopLock);
      bStopping = true;
    }
    stopCv.notify_all();
    if (pServer) pServer->stop();
    if (listener.joinable()) {
      // The listener returns once every connection thread has ended; wake idle ones meanwhile.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (bListening && std::chrono::steady_clock::now() < deadline) {
        ShutdownAcceptedSockets(nPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      listener.join();
    }
    pServer.reset();
    bRunning = false;
  }
};

CHttpTestServer::CHttpTestServer() : CHttpTestServer(ServerOptions()) {}

CHttpTestServer::CHttpTestServer(const ServerOptions& options) : m_pImpl(new Impl) {
  m_pImpl->options = options;
  Start();
}

CHttpTestServer::~CHttpTestServer() { Stop(); }

bool CHttpTestServer::Start() {
  std::lock_guard<std::mutex> guard(m_pImpl->startLock);
  return m_pImpl->StartLocked();
}

void CHttpTestServer::Stop() {
  std::lock_guard<std::mutex> guard(m_pImpl->startLock);
  m_pImpl->StopLocked();
}

bool CHttpTestServer::IsRunning() const { return m_pImpl->bRunning; }

int CHttpTestServer::Port() const { return m_pImpl->nPort; }

std::string CHttpTestServer::Origin() const { return UrlWithHost(kLoopback, ""); }

std::string CHttpTestServer::Url(const std::string& path) const {
  return UrlWithHost(kLoopback, path);
}

std::string CHttpTestServer::UrlWithHost(const std::string& host, const std::string& path) const {
  return std::string(m_pImpl->options.bTls ? "https://" : "http://") + host + ":" +
         std::to_string(m_pImpl->nPort) + path;
}

void CHttpTestServer::AddFile(const std::string& path, const std::string& content) {
  auto shared = std::make_shared<const std::string>(content);
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->mapFiles[path] = std::move(shared);
}

void CHttpTestServer::AddFileWithMd5(const std::string& path, const std::string& content,
                                     bool bCorrectMd5) {
  AddFile(path, content);
  AddFile(path + ".md5", Md5Hex(bCorrectMd5 ? content : content + "-not-this-content"));
}

void CHttpTestServer::SetValidators(const std::string& path, const std::string& etag,
                                    const std::string& lastModified) {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->mapValidators[path] = {etag, lastModified};
}

void CHttpTestServer::RemoveFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->mapFiles.erase(path);
}

void CHttpTestServer::AddRedirect(const std::string& path, const std::string& location,
                                  int status) {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->mapRedirects[path] = {status, location};
}

void CHttpTestServer::OnGet(const std::string& path, RigHandler handler) {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->mapGet[path] = std::move(handler);
}

void CHttpTestServer::OnPost(const std::string& path, RigHandler handler) {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->mapPost[path] = std::move(handler);
}

void CHttpTestServer::SetBehaviour(const std::string& path, const Behaviour& behaviour) {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->mapBehaviour[path] = behaviour;
  m_pImpl->mapSeen.erase(path);
}

void CHttpTestServer::SetDefaultBehaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->defaultBehaviour = behaviour;
  m_pImpl->bHasDefault = true;
  m_pImpl->mapSeen.clear();
}

void CHttpTestServer::ClearBehaviours() {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->mapBehaviour.clear();
  m_pImpl->defaultBehaviour = Behaviour();
  m_pImpl->bHasDefault = false;
  m_pImpl->mapSeen.clear();
}

std::vector<RecordedRequest> CHttpTestServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  return m_pImpl->vecRequests;
}

std::vector<RecordedRequest> CHttpTestServer::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  std::vector<RecordedRequest> out;
  for (const auto& r : m_pImpl->vecRequests) {
    if (r.strPath == path) out.push_back(r);
  }
  return out;
}

size_t CHttpTestServer::RequestCount() const {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  return m_pImpl->vecRequests.size();
}

size_t CHttpTestServer::RequestCount(const std::string& path) const {
  return RequestsTo(path).size();
}

size_t CHttpTestServer::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  std::vector<int> ports;
  for (const auto& r : m_pImpl->vecRequests) ports.push_back(r.nRemotePort);
  std::sort(ports.begin(), ports.end());
  return static_cast<size_t>(std::unique(ports.begin(), ports.end()) - ports.begin());
}

void CHttpTestServer::ClearRequests() {
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  m_pImpl->vecRequests.clear();
}

std::string CHttpTestServer::Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// ---- CRefusedPort ----

CRefusedPort::CRefusedPort() {
  m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nFd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(m_nFd);
    m_nFd = -1;
    return;
  }
  m_nPort = ntohs(addr.sin_port);
}

CRefusedPort::~CRefusedPort() {
  if (m_nFd >= 0) close(m_nFd);
}

std::string CRefusedPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

// ---- CHangingPort ----

CHangingPort::CHangingPort() {
  m_nListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nListenFd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(m_nListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(m_nListenFd, 0) != 0 ||
      getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(m_nListenFd);
    m_nListenFd = -1;
    return;
  }
  // The one connection the backlog holds; it is never accepted.
  m_nFillerFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nFillerFd < 0 ||
      connect(m_nFillerFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (m_nFillerFd >= 0) close(m_nFillerFd);
    close(m_nListenFd);
    m_nFillerFd = m_nListenFd = -1;
    return;
  }
  m_nPort = ntohs(addr.sin_port);
}

CHangingPort::~CHangingPort() {
  if (m_nFillerFd >= 0) close(m_nFillerFd);
  if (m_nListenFd >= 0) close(m_nListenFd);
}

std::string CHangingPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_nPort) + path;
}

}  // namespace nivextest
