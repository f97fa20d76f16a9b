// CHttpTestServer: an in-process HTTP/1.1 (or HTTPS) server on an ephemeral 127.0.0.1 port, for
// tests that need a real peer.
//
// It serves in-memory files (with single-range support and ".md5" companions), answers GET and
// POST requests with handlers a test registers, follows redirects it is told to answer, records
// every request it receives (method, path, query, headers, body, multipart parts) and misbehaves
// on demand per path or for every path (stall, close mid-body, wrong body, ignore Range, a
// chosen status, slow trickle, chunked answer), optionally only for the first N requests.
//
// Lifetime: the constructor binds and starts the server; the destructor (or Stop()) stops it and
// joins every thread, also while a response is stalled or trickling (those wait in short slices
// and give up at once when the server stops). Start() after Stop() listens again on the same
// port. Only 127.0.0.1 is ever bound.
//
// Thread-safety: every member may be called from any thread while the server runs; handlers run
// on the server's threads, so what they touch must be thread-safe. A failure to start shows as
// IsRunning() false and Port() 0; no member throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rig/TestPki.h"

namespace nivextest {

// One part of a multipart/form-data request body.
struct RecordedPart {
  std::string strName;         // the part's form name ("file")
  std::string strFileName;     // the filename of its Content-Disposition, empty when none
  std::string strContentType;  // its Content-Type, empty when none
  std::string strContent;      // its bytes
};

// One request as the server received it.
struct RecordedRequest {
  std::string strMethod;                                        // "GET", "HEAD", "POST", ...
  std::string strPath;                                          // decoded path, without query
  std::string strQuery;                                         // raw text after '?', "" if none
  std::vector<std::pair<std::string, std::string>> vecHeaders;  // as received (name, value)
  std::string strBody;                 // raw body; empty for multipart (see vecParts)
  std::vector<RecordedPart> vecParts;  // parsed multipart/form-data parts, in order received
  int nRemotePort = 0;                 // the client's port: tells connections apart

  // First value of a header (name compared without letter case); "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
  // Number of header lines with this name.
  size_t HeaderCount(const std::string& name) const;
};

// How the server misbehaves on a path. The default value behaves normally.
struct Behaviour {
  int nStatus = 0;            // non-zero: answer this status with strStatusBody instead of content
  std::string strStatusBody;  // body sent with nStatus (an HTML error page, say)
  int nStallMs = 0;           // pause this long once per response (see nStallAtByte)
  int64_t nStallAtByte = -1;  // -1: pause before the status line; N: after N body bytes
  int64_t nCloseAfterBytes = -1;    // drop the connection after this many body bytes; -1 off
  bool bWrongBody = false;          // send different bytes of the same length (an empty file: "x")
  bool bIgnoreRange = false;        // answer a Range request with 200 and the whole body
  int64_t nTrickleBytesPerSec = 0;  // >0: send the body at about this rate
  bool bChunked = false;            // chunked answer, without Content-Length
  int64_t nMaxRangeBytes = 0;       // >0: a 206 holds at most this many bytes of the range
  bool bNoContentRangeOn416 = false;  // a 416 without "Content-Range: bytes */size" (as Apache)
  int nTimes = -1;  // misbehave on the first nTimes requests of the path only; -1 always

  // The first request only is cut after bytes body bytes (a download killed half-way).
  static Behaviour CutOnceAfter(int64_t bytes) {
    Behaviour b;
    b.nCloseAfterBytes = bytes;
    b.nTimes = 1;
    return b;
  }
};

// What a handler answers.
struct RigResponse {
  int nStatus = 200;
  std::string strBody;
  std::string strContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> vecHeaders;  // extra header lines
};

using RigHandler = std::function<RigResponse(const RecordedRequest&)>;

struct ServerOptions {
  bool bTls = false;                    // HTTPS with a certificate of CTestPki::Shared()
  ECertKind eCert = ECertKind::kValid;  // which certificate the HTTPS server presents
  int nPort = 0;                        // 0: an ephemeral port
  int nKeepAliveSec = 5;                // idle keep-alive connections are closed after this
};

class CHttpTestServer {
 public:
  CHttpTestServer();  // plain HTTP, ephemeral port, started
  explicit CHttpTestServer(const ServerOptions& options);
  ~CHttpTestServer();

  CHttpTestServer(const CHttpTestServer&) = delete;
  CHttpTestServer& operator=(const CHttpTestServer&) = delete;

  // Starts again after Stop(), on the same port. True when the server runs afterwards.
  bool Start();
  // Stops listening, ends every connection and joins the threads. Idempotent.
  void Stop();
  bool IsRunning() const;

  int Port() const;
  // "http://127.0.0.1:<port>" (or https://)
  std::string Origin() const;
  // Origin() + path; path starts with "/".
  std::string Url(const std::string& path) const;
  // Like Url() with another host name, for code that rewrites URLs (tests send traffic to
  // 127.0.0.1 only).
  std::string UrlWithHost(const std::string& host, const std::string& path) const;

  // Content. Files answer GET and HEAD with Content-Length, "Accept-Ranges: bytes" and a single
  // "Range: bytes=a-b", "bytes=a-" or "bytes=-n" (206 with Content-Range; 416 with
  // "Content-Range: bytes */size" when unsatisfiable). Other Range forms get the whole body.
  void AddFile(const std::string& path, const std::string& content);
  // Adds the file and path + ".md5" holding the lower-case hex MD5 of content, or, with
  // bCorrectMd5 false, the MD5 of different content.
  void AddFileWithMd5(const std::string& path, const std::string& content, bool bCorrectMd5 = true);
  void RemoveFile(const std::string& path);
  // The validators a file answers with: "ETag: etag" and "Last-Modified: lastModified" (with a
  // "Date" of now), each when not empty. A Range request with "If-Range" is answered as a range
  // only when If-Range is the ETag (a strong one: a weak "W/..." never matches) or the
  // Last-Modified date; otherwise with 200 and the whole file. Kept when the file is replaced.
  void SetValidators(const std::string& path, const std::string& etag,
                     const std::string& lastModified);
  // Answers every method on path with status and "Location: location".
  void AddRedirect(const std::string& path, const std::string& location, int status = 302);
  // Handlers, matched on the exact path (query not included); they take precedence over files.
  void OnGet(const std::string& path, RigHandler handler);
  void OnPost(const std::string& path, RigHandler handler);

  // Misbehaviour for one path, or for every path that has none of its own.
  void SetBehaviour(const std::string& path, const Behaviour& behaviour);
  void SetDefaultBehaviour(const Behaviour& behaviour);
  void ClearBehaviours();

  // The record of received requests, oldest first.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  size_t RequestCount() const;
  size_t RequestCount(const std::string& path) const;
  // Number of distinct client connections seen in the record.
  size_t ConnectionCount() const;
  void ClearRequests();

  // Lower-case hexadecimal MD5 of data (computed with OpenSSL).
  static std::string Md5Hex(const std::string& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};

// A loopback port that refuses connections: bound for the object's lifetime, never listening, so
// no other socket can take it and every connection attempt is answered with a reset.
class CRefusedPort {
 public:
  CRefusedPort();
  ~CRefusedPort();
  CRefusedPort(const CRefusedPort&) = delete;
  CRefusedPort& operator=(const CRefusedPort&) = delete;

  int Port() const { return m_nPort; }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;

 private:
  int m_nFd = -1;
  int m_nPort = 0;
};

// A loopback port where a connection attempt hangs until the client's connect time limit: it
// listens with a backlog of one that the object fills itself, so the kernel drops every further
// connection request unanswered. For connect time-out tests.
class CHangingPort {
 public:
  CHangingPort();
  ~CHangingPort();
  CHangingPort(const CHangingPort&) = delete;
  CHangingPort& operator=(const CHangingPort&) = delete;

  int Port() const { return m_nPort; }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;

 private:
  int m_nListenFd = -1;
  int m_nFillerFd = -1;
  int m_nPort = 0;
};

}  // namespace nivextest
