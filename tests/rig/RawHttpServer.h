// CRawHttpServer: an in-process HTTP server on an ephemeral 127.0.0.1 port that answers each
// request with exactly the bytes its handler returns (status line, header lines, framing and
// body), then closes the connection. It is for answers that no server library sends on request:
// a transfer coding nobody asked for, a head that contradicts its body.
//
// A request is read up to the end of its head and then the Content-Length of its body, recorded
// (as a RecordedRequest, without multipart parsing) and handed to the handler, which runs on the
// connection's own thread. One request per connection.
//
// Lifetime: the constructor binds and starts listening (IsRunning() tells whether it did); the
// destructor stops listening, ends every connection and joins every thread. Thread-safe; nothing
// throws.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rig/HttpTestServer.h"
#include "rig/LoopbackServer.h"

namespace nivextest {

class CRawHttpServer {
 public:
  using Handler = std::function<std::string(const RecordedRequest&)>;
  explicit CRawHttpServer(Handler handler);
  ~CRawHttpServer();
  CRawHttpServer(const CRawHttpServer&) = delete;
  CRawHttpServer& operator=(const CRawHttpServer&) = delete;

  bool IsRunning() const { return m_server.Port() != 0; }
  int Port() const { return m_server.Port(); }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;
  // The requests received, oldest first, and those to one path.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount(const std::string& path) const;

  // An answer: "HTTP/1.1 " + status + CRLF, each of headers + CRLF, "Connection: close", the blank
  // line, body. Nothing is added for the body: a header line of headers says how it is framed.
  static std::string Answer(const std::string& status, const std::vector<std::string>& headers,
                            const std::string& body);
  // body in the chunked transfer coding: chunks of at most 16 KiB and the last chunk.
  static std::string Chunked(const std::string& body);
  // data compressed by zlib in the gzip format (the gzip coding of HTTP).
  static std::string Gzip(const std::string& data);

 private:
  void Serve(int client);

  Handler m_handler;
  mutable std::mutex m_lock;                   // guards m_vecRequests
  std::vector<RecordedRequest> m_vecRequests;  // guarded by m_lock
  CLoopbackServer m_server;  // last: stopped, with every connection, before the rest goes
};

}  // namespace nivextest
