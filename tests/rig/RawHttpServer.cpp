#include "rig/RawHttpServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace nivextest {

namespace {

// Waits up to 100 ms for fd to become ready for events; the loops look at their stop flag in
// between.
bool Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 100) > 0;
}

std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t\r") - b + 1);
}

// The request in text (head and as much of the body as was read), or false when it is not
// one.
bool ParseRequest(const std::string& text, size_t headEnd, RecordedRequest& request,
                  size_t& bodyLength) {
  size_t lineEnd = text.find("\r\n");
  const std::string line = text.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  request.strMethod = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  request.strPath = target.substr(0, q);
  if (q != std::string::npos) request.strQuery = target.substr(q + 1);
  bodyLength = 0;
  while (lineEnd < headEnd) {
    const size_t next = text.find("\r\n", lineEnd + 2);
    const std::string header = text.substr(lineEnd + 2, next - lineEnd - 2);
    lineEnd = next;
    const size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    request.vecHeaders.emplace_back(header.substr(0, colon), Trim(header.substr(colon + 1)));
  }
  const std::string length = request.Header("Content-Length");
  if (!length.empty()) bodyLength = std::strtoull(length.c_str(), nullptr, 10);
  return true;
}

}  // namespace

CRawHttpServer::CRawHttpServer(Handler handler)
    : m_handler(std::move(handler)), m_server([this](int client) { Serve(client); }) {}

CRawHttpServer::~CRawHttpServer() = default;

std::string CRawHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_server.Port()) + path;
}

std::vector<RecordedRequest> CRawHttpServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_vecRequests;
}

size_t CRawHttpServer::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<size_t>(
      std::count_if(m_vecRequests.begin(), m_vecRequests.end(),
                    [&](const RecordedRequest& r) { return r.strPath == path; }));
}

void CRawHttpServer::Serve(int client) {
  std::string text;
  char buf[16384];
  size_t headEnd = std::string::npos;
  RecordedRequest request;
  size_t bodyLength = 0;
  for (int idle = 0; idle < 50 && !m_server.Stopping();) {
    if (headEnd != std::string::npos && text.size() >= headEnd + 4 + bodyLength) break;
    if (!Ready(client, POLLIN)) {
      ++idle;
      continue;
    }
    const ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) return;
    idle = 0;
    text.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = text.find("\r\n\r\n");
      if (headEnd == std::string::npos && text.size() > 65536) return;
      if (headEnd != std::string::npos && !ParseRequest(text, headEnd, request, bodyLength)) return;
    }
  }
  if (headEnd == std::string::npos || text.size() < headEnd + 4 + bodyLength) return;
  request.strBody = text.substr(headEnd + 4, bodyLength);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecRequests.push_back(request);
  }
  const std::string answer = m_handler(request);
  size_t sent = 0;
  while (sent < answer.size() && !m_server.Stopping()) {
    if (!Ready(client, POLLOUT)) continue;
    const ssize_t n = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  // Half-closed, so the client reads everything before it sees the end.
  shutdown(client, SHUT_WR);
  for (int idle = 0; idle < 10 && !m_server.Stopping(); ++idle) {
    if (Ready(client, POLLIN) && read(client, buf, sizeof buf) <= 0) return;
  }
}

std::string CRawHttpServer::Answer(const std::string& status,
                                   const std::vector<std::string>& headers,
                                   const std::string& body) {
  std::string answer = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& line : headers) answer += line + "\r\n";
  return answer + "Connection: close\r\n\r\n" + body;
}

std::string CRawHttpServer::Chunked(const std::string& body) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < body.size(); at += 16384) {
    const size_t n = std::min<size_t>(16384, body.size() - at);
    std::string size;
    for (size_t v = n; v > 0; v >>= 4) size.insert(size.begin(), kHex[v & 0xF]);
    out += size + "\r\n" + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string CRawHttpServer::Gzip(const std::string& data) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper instead of zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return "";
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return result == Z_STREAM_END ? out : "";
}

}  // namespace nivextest
