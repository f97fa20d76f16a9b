// The HTTP transfer engine.
//
// One CHttpUtil serves the whole process; any number of threads may call its operations at
// once, each with its own HttpUtilInfo. Every operation returns true only when the transfer
// completed and the final HTTP status is 2xx (for a ranged part 206, or 200 from a server that
// ignores ranges), and sets nHttpCode (the final status, 0 when no answer came) and nCurlCode
// (the libcurl result code) on every call. Only http and https are spoken. Redirects (at most 5)
// are followed by the engine itself: never from https to plain http, and the header lines named
// by SetHostBoundHeaders() and AddHostBoundHeaders() are sent only to the origin (scheme, host
// and port) the request was made for. TLS always verifies the peer and its host name. The engine
// asks for no transfer coding, and an answer in any coding but chunked is refused at its head
// (curl code 61, "transfer coding NAME was not asked for"): a compressed coding would let a few
// bytes on the wire stand for gigabytes in memory or on disk. A Content-Encoding is not decoded:
// its bytes arrive as they were sent.
//
// File operations write into a hidden staging file beside strFilePath (CStagedFile,
// vek/StagedFile.h) and rename it into place only on success; on failure the staging file is
// removed and an existing target keeps its content. A target that is a symbolic link, a
// directory, a FIFO, another user's file or a file with other hard links is refused. The
// resumable download is the exception: its partial file is the target itself, opened without
// following links and under the same rules, and kept to continue.
//
// No operation throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vek/VekExport.h"

namespace vek {

class CStagedFile;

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
  std::string strResponse;              // answer body of Get, Post, PostFile
  int32_t nHttpCode = -1;               // final HTTP status
  int32_t nCurlCode = -1;               // libcurl result code
  int32_t nErrorCode = -1;              // system error code (written by callers)
  int64_t nEngineParam3 = -1;           // carried unchanged
};

// What an operation is asked to do beyond the record (the record's layout is fixed).
struct VEK_HTTP_API HttpTransferOptions {
  // Compute the MD5 of the content while it arrives (HttpTransferResult::strMd5).
  bool bDigest = false;
  // Get: the largest answer body accepted into memory; 0 = the engine's limit (SetMaxBodyBytes,
  // which alone bounds Post and PostFile: they have no form with options). A larger answer, or
  // one whose Content-Length announces more, fails.
  uint64_t nMaxBodyBytes = 0;
  // Get: the body is also written into this staging file (begun by the caller, emptied by the
  // engine) while it arrives, with its disk writes started early, so the caller can make it
  // durable soon after the last byte (HttpTransferResult::bStaged tells whether it holds
  // exactly the body); the caller commits it or not.
  // HttpGetToFile, HttpRangeGetToFile, HttpMaxSpeedGetToFile: write into this staging file
  // (begun by the caller, emptied by the engine before it writes) and leave it uncommitted, so
  // the caller replaces strFilePath only once it has verified the content; HttpGetToFile starts
  // the disk writes while the body arrives, as Get does, so a caller that commits durably waits
  // little. Null: the engine stages and replaces strFilePath itself.
  // HttpResumableGetToFile: a staging file not begun yet. When the server sends the whole file
  // again (200) over a partial file that is not empty, the engine begins it for strFilePath and
  // writes the new content there, so the partial file stays as it was; the caller commits it
  // once verified (HttpTransferResult::bStaged). Null: the engine commits such a restart itself.
  // A staging file the caller began already asks for the whole file again (no Range) into it,
  // beside a partial file that an unconfirmed 416 left and whose digest the caller refused.
  CStagedFile* pStaged = nullptr;
};

// What an operation found out beyond the record's codes.
struct VEK_HTTP_API HttpTransferResult {
  // The size of the whole resource as the server announced it (the Content-Length of a 200,
  // the total of a Content-Range), -1 when unknown.
  int64_t nTotal = -1;
  // Bytes of the content: the answer body in memory, or what the file holds afterwards.
  uint64_t nBytes = 0;
  // Lower-case hexadecimal MD5 of the whole content (for a resumed file: of the whole file), when
  // bDigest was asked and the operation succeeded; empty otherwise.
  std::string strMd5;
  // Passes over the file that the digest needed because it could not follow the transfer (a
  // server that restarted or ignored ranges); 0 when it followed.
  uint32_t nDigestRereads = 0;
  // The content is in pStaged: for Get, the file holds exactly the body; for
  // HttpResumableGetToFile, the restarted content waits there to replace the partial file.
  bool bStaged = false;
};

// Receives how far transfers get, for a progress display (CHttpUtil::SetProgressObserver).
// bytes: the bytes of the content so far (a resumed file counts its prefix, a ranged download
// all its parts; a download that starts again from byte 0 goes back); total: the size the
// server announced, -1 when it announced none. Called on the transferring threads (a ranged
// download calls from several) about ten times a second at most per operation, and when the
// content is complete, with no lock of the engine held; it must be quick and must not throw.
class VEK_HTTP_API IHttpProgressObserver {
 public:
  virtual void OnProgress(const HttpUtilInfo& info, uint64_t bytes, int64_t total) = 0;

 protected:
  ~IHttpProgressObserver() = default;
};

// The engine. Connections are kept between calls (per object), so a stream of requests to one
// server does not pay a new TCP and TLS handshake each time. The object owns its connections and
// may be destroyed only when none of its operations runs. Failures are logged at level 3 (source
// "HttpUtil") with the URL without scheme, the HTTP code and the curl code, and set the calling
// thread's last error code (CToolUtil::GetLastErrorCode) to an errno value that describes them.
//
// Refused before anything is sent (nHttpCode 0): an empty URL, a scheme other than http or
// https, a URL without host, a port above 65535, a time limit of 0 or above 24 hours, a header
// line holding a line break, an upload file that is not a regular file or cannot be opened for
// reading (a symbolic link at its name is not followed, a FIFO never blocks), a file operation
// without strFilePath, with a refused target or whose staging file cannot be made beside it.
//
// A stall limit guards transfers whose bytes stopped moving (see SetStallLimitSeconds); while a
// request waits for its answer only the record's time limits apply.
class VEK_HTTP_API CHttpUtil {
 public:
  CHttpUtil();
  virtual ~CHttpUtil();

  // GET; on success the body replaces strResponse (which is emptied on failure). An answer
  // larger than GetMaxBodyBytes() fails.
  bool Get(HttpUtilInfo& info);
  // POST of strPostData, byte for byte; the answer as for Get.
  bool Post(HttpUtilInfo& info);
  // multipart/form-data POST of the file strFilePath as one part named "file" (with the file's
  // name), streamed from disk; the answer as for Get.
  bool PostFile(HttpUtilInfo& info);
  // GET streamed into strFilePath (constant memory). Not bounded by GetMaxBodyBytes(): an answer
  // whose Content-Length is beyond the free space of the target's file system (or 1 TiB) fails
  // before any of it is written.
  bool HttpGetToFile(HttpUtilInfo& info);
  // GET into strFilePath by ranges: the first range tells the size, the rest is fetched over
  // several connections at once when the file is large enough; every part's Content-Range is
  // checked and a failed part is retried a bounded number of times. A server that ignores
  // ranges, or answers a part with another range than asked, is read again as one stream. A
  // total larger than the free space of the target's file system is refused before any part is
  // asked for. nTimeout bounds the whole operation.
  bool HttpRangeGetToFile(HttpUtilInfo& info);
  // Continues a partial strFilePath with "Range: bytes=<size>-" and writes into the file
  // itself: a 206 appends, a 200 starts again from byte 0 (beside a partial file that is not
  // empty, which it replaces only once complete), a 416 whose Content-Range total equals the
  // partial size means the file is complete (true, nHttpCode 416). A 416 that does not confirm
  // the size (no Content-Range, or another total) empties nothing: with bDigest the call
  // succeeds with nHttpCode 416, nTotal -1 and the partial file's MD5, for the caller to judge;
  // otherwise the engine asks for the whole file again, as for a 200. A 206 that ends before
  // the total is continued with the next range while the time limit lasts, as long as each
  // answer brings at least one byte. Success means the file holds exactly the total the server
  // announced. Any other failure keeps what arrived, so the next call continues from there.
  //
  // The validator of the answer that began the partial file (a strong ETag, else a
  // Last-Modified date that is a strong validator; never a weak ETag) is kept beside it (the
  // file CSafeFile::ValidatorPath names) and sent as "If-Range" with every continuation: a server
  // whose file changed sends it whole (200), which starts it again. A 206 that names another
  // validator is refused. The validator goes with its partial file; one kept for another file
  // (the partial file was replaced or is gone) is not used and is removed.
  bool HttpResumableGetToFile(HttpUtilInfo& info);
  // HttpGetToFile at no more than GetMaxSpeed() bytes per second.
  bool HttpMaxSpeedGetToFile(HttpUtilInfo& info);

  // The same operations with options and a result (see HttpTransferOptions and
  // HttpTransferResult).
  bool Get(HttpUtilInfo& info, const HttpTransferOptions& options, HttpTransferResult& result);
  // Post with options (bDigest, nMaxBodyBytes; pStaged is ignored). With bBodyHostBound the body
  // is as bound to the request's origin as the host-bound header lines: a 307 or 308 that would
  // send it to another scheme, host or port is not followed, and the call fails (nHttpCode the
  // redirect's status, "redirect of a host-bound body to another origin refused", last error
  // EPERM). A 301, 302 or 303 turns into a GET without body and is followed as always.
  bool Post(HttpUtilInfo& info, const HttpTransferOptions& options, HttpTransferResult& result,
            bool bBodyHostBound = false);
  bool HttpGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                     HttpTransferResult& result);
  bool HttpRangeGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                          HttpTransferResult& result);
  bool HttpResumableGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                              HttpTransferResult& result);
  bool HttpMaxSpeedGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                             HttpTransferResult& result);

  // The largest answer body this engine accepts into memory (Get, Post, PostFile), bytes.
  // Default kDefaultMaxBodyBytes (256 MiB); 0 is refused (false, limit unchanged).
  static constexpr uint64_t kDefaultMaxBodyBytes = 256ull << 20;
  bool SetMaxBodyBytes(uint64_t bytes);
  uint64_t GetMaxBodyBytes() const;

  // Engine settings, process-wide (every CHttpUtil object), thread-safe, effective for the
  // transfers that start afterwards.
  //
  // Speed limit of HttpMaxSpeedGetToFile, bytes per second. Default kDefaultMaxSpeed (1 MiB/s).
  // SetMaxSpeed(0) is refused (false, limit unchanged).
  static constexpr uint64_t kDefaultMaxSpeed = 1024 * 1024;
  static bool SetMaxSpeed(uint64_t bytesPerSecond);
  static uint64_t GetMaxSpeed();
  // Stall limit: a transfer whose bytes stop moving for this many seconds is aborted (curl code
  // 42, the thread's last error ETIMEDOUT), whatever its time limit. It watches a body being
  // sent and an answer that has begun; the wait for an answer after the request was sent is
  // bounded by the record's time limit alone (a server may take long to answer).
  // Default kDefaultStallLimitSeconds (30); values outside 1..3600 are refused (false, limit
  // unchanged).
  static constexpr uint32_t kDefaultStallLimitSeconds = 30;
  static bool SetStallLimitSeconds(uint32_t seconds);
  static uint32_t GetStallLimitSeconds();
  // Header names (without the colon, any letter case) whose lines are sent only to the origin a
  // request was made for (its scheme, host and port) and dropped when a redirect leads to
  // another: an identity or a credential must not travel to whoever a server redirects to. The
  // list is the process's, shared by every component in it: AddHostBoundHeaders() adds names to
  // it (each once), SetHostBoundHeaders() replaces it whole. Default: none.
  static void SetHostBoundHeaders(const std::vector<std::string>& names);
  static void AddHostBoundHeaders(const std::vector<std::string>& names);
  // The process's progress observer for the operations that start afterwards (null: none). The
  // observer must outlive those operations.
  static void SetProgressObserver(IHttpProgressObserver* observer);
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
