// The HTTP transfer engine.
//
// One CHttpUtil serves the whole process; any number of threads may call its operations at
// once, each with its own HttpUtilInfo. Every operation returns true only when the transfer
// completed and the final HTTP status is 2xx (for a ranged part 206, or 200 from a server that
// ignores ranges), and sets nHttpCode (the final status, 0 when no answer came) and nCurlCode
// (the libcurl result code) on every call. Only http and https are spoken, also on redirects
// (at most 5 are followed); TLS always verifies the peer and its host name.
//
// File operations write into a temporary file beside strFilePath and rename it into place only
// on success; on failure the temporary file is removed and an existing target keeps its
// content. The resumable download is the exception: its partial file is kept to continue.
//
// No operation throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vek/VekExport.h"

namespace vek {

// One transfer: what to send and what came back. Copied field by field.
struct VEK_HTTP_API HttpUtilInfo {
  uint32_t nConnectTimeout = 10000;  // connection time limit, ms
  uint32_t nTimeout = 30000;         // whole-transfer time limit, ms
  int32_t nEngineParam1 = -1;        // carried unchanged
  int32_t nPort = -1;                // port to connect to; -1 (any negative) = the URL's
  uint64_t nEngineParam2 = 0;        // carried unchanged
  std::string strUrl;                // target URL, http:// or https://
  std::string strCertPath;           // CA file the server is verified against; empty = system store
  std::string strProxy;              // proxy URL ("socks5h://host:port"); empty = direct
  std::string strPostData;           // body sent by Post, as is
  std::string strFilePath;           // source of PostFile, target of the file operations
  std::vector<std::string> vecHeaders;  // extra header lines, sent as written
  std::string strResponse;           // answer body of Get, Post, PostFile
  int32_t nHttpCode = -1;            // final HTTP status
  int32_t nCurlCode = -1;            // libcurl result code
  int32_t nErrorCode = -1;           // system error code (written by callers)
  int64_t nEngineParam3 = -1;        // carried unchanged
};

// The engine. Connections are kept between calls (per object), so a stream of requests to one
// server does not pay a new TCP and TLS handshake each time. The object owns its connections and
// may be destroyed only when none of its operations runs. Failures are logged at level 3 (source
// "HttpUtil") with the URL without scheme, the HTTP code and the curl code, and set the calling
// thread's last error code (CToolUtil::GetLastErrorCode) to an errno value that describes them.
//
// Refused before anything is sent (nHttpCode 0): an empty URL, a scheme other than http or
// https, a URL without host, a port above 65535, a time limit of 0 or above 24 hours, a header
// line holding a line break, an upload file that cannot be opened for reading, a file operation
// without strFilePath or whose temporary file cannot be made beside it.
class VEK_HTTP_API CHttpUtil {
 public:
  CHttpUtil();
  virtual ~CHttpUtil();

  // GET; on success the body replaces strResponse (which is emptied on failure).
  bool Get(HttpUtilInfo& info);
  // POST of strPostData, byte for byte; the answer as for Get.
  bool Post(HttpUtilInfo& info);
  // multipart/form-data POST of the file strFilePath as one part named "file" (with the file's
  // name), streamed from disk; the answer as for Get.
  bool PostFile(HttpUtilInfo& info);
  // GET streamed into strFilePath (constant memory).
  bool HttpGetToFile(HttpUtilInfo& info);
  // GET into strFilePath by ranges: the first range tells the size, the rest is fetched over
  // several connections at once when the file is large enough; every part's Content-Range is
  // checked and a failed part is retried a bounded number of times. A server that ignores
  // ranges is read as one stream. nTimeout bounds the whole operation.
  bool HttpRangeGetToFile(HttpUtilInfo& info);
  // Continues a partial strFilePath with "Range: bytes=<size>-" and writes into the file
  // itself: a 206 appends, a 200 starts again from byte 0, a 416 whose Content-Range total
  // equals the partial size means the file is complete (true, nHttpCode 416); a 416 whose total
  // is smaller empties the file, which cannot continue it. Any other failure keeps what arrived,
  // so the next call continues from there.
  bool HttpResumableGetToFile(HttpUtilInfo& info);
  // HttpGetToFile at no more than GetMaxSpeed() bytes per second.
  bool HttpMaxSpeedGetToFile(HttpUtilInfo& info);

  // Engine settings, process-wide (every CHttpUtil object), thread-safe, effective for the
  // transfers that start afterwards.
  //
  // Speed limit of HttpMaxSpeedGetToFile, bytes per second. Default kDefaultMaxSpeed (1 MiB/s).
  // SetMaxSpeed(0) is refused (false, limit unchanged).
  static constexpr uint64_t kDefaultMaxSpeed = 1024 * 1024;
  static bool SetMaxSpeed(uint64_t bytesPerSecond);
  static uint64_t GetMaxSpeed();
  // Stall limit: a transfer in which no byte moves (in either direction) for this many seconds
  // is aborted (curl code 42, the thread's last error ETIMEDOUT), whatever its time limit.
  // Default kDefaultStallLimitSeconds (30); values outside 1..3600 are refused (false, limit
  // unchanged).
  static constexpr uint32_t kDefaultStallLimitSeconds = 30;
  static bool SetStallLimitSeconds(uint32_t seconds);
  static uint32_t GetStallLimitSeconds();
  // User-Agent header of every request whose vecHeaders carry no "User-Agent:" line of their
  // own (a caller's line wins). Default empty: no User-Agent header. A value holding a line
  // break is refused (false, value unchanged).
  static bool SetUserAgent(const std::string& userAgent);
  static std::string GetUserAgent();

  CHttpUtil(const CHttpUtil&) = delete;
  CHttpUtil& operator=(const CHttpUtil&) = delete;

 private:
  struct Impl;
  Impl* m_pImpl;
};

}  // namespace vek
