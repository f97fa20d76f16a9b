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

class VEK_HTTP_API CHttpUtil {
 public:
  CHttpUtil();
  virtual ~CHttpUtil();

  bool Get(HttpUtilInfo& info);
  bool Post(HttpUtilInfo& info);
  bool PostFile(HttpUtilInfo& info);
  bool HttpGetToFile(HttpUtilInfo& info);
  bool HttpRangeGetToFile(HttpUtilInfo& info);
  bool HttpResumableGetToFile(HttpUtilInfo& info);
  bool HttpMaxSpeedGetToFile(HttpUtilInfo& info);

  CHttpUtil(const CHttpUtil&) = delete;
  CHttpUtil& operator=(const CHttpUtil&) = delete;

 private:
  struct Impl;
  Impl* m_pImpl;
};

}  // namespace vek
