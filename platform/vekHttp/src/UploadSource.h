// The upload of PostFile: the file, opened before anything is sent and read by libcurl as it
// sends it, and the multipart form whose one part ("file") carries it.
//
// Both belong to one transfer on one thread; the form must go before the source it reads.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

namespace vek {
namespace httpimpl {

struct UploadSource {
  int nFd = -1;
  uint64_t nSize = 0;
  uint64_t nOffset = 0;
  int nErr = 0;  // errno of a failed read while libcurl sent the file
  UploadSource() = default;
  UploadSource(const UploadSource&) = delete;
  UploadSource& operator=(const UploadSource&) = delete;
  ~UploadSource();

  // Opens path for the upload: a missing or unreadable file fails here, and neither a planted
  // link nor a FIFO at its name is followed or waited on. 0, or the errno of the failure.
  int Open(const std::string& path);
};

// The form of one hop: built afresh for each (a redirected request sends everything again).
class CUploadForm {
 public:
  CUploadForm() = default;
  CUploadForm(const CUploadForm&) = delete;
  CUploadForm& operator=(const CUploadForm&) = delete;
  ~CUploadForm() { curl_mime_free(m_pMime); }

  // Builds the form of source, sent as the file name of filePath, and sets it on handle; false
  // when libcurl cannot build it (out of memory).
  bool Attach(CURL* handle, const std::string& filePath, UploadSource& source);

 private:
  curl_mime* m_pMime = nullptr;
};

}  // namespace httpimpl
}  // namespace vek
