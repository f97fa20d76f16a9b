#include "UploadSource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "PosixIo.h"
#include "vek/SafeFile.h"
#include "vek/ToolUtil.h"

namespace vek {
namespace httpimpl {

namespace {

size_t UploadRead(char* buffer, size_t size, size_t count, void* user) {
  UploadSource& source = *static_cast<UploadSource*>(user);
  size_t got = 0;
  if (!posixio::PReadSome(source.nFd, buffer, size * count, source.nOffset, got)) {
    source.nErr = errno;
    return CURL_READFUNC_ABORT;
  }
  source.nOffset += got;
  return got;
}

int UploadSeek(void* user, curl_off_t offset, int origin) {
  UploadSource& source = *static_cast<UploadSource*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  source.nOffset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

UploadSource::~UploadSource() {
  if (nFd >= 0) ::close(nFd);
}

int UploadSource::Open(const std::string& path) {
  struct stat st;
  if (path.empty()) return ENOENT;
  if ((nFd = CSafeFile::OpenForRead(path)) < 0) return errno;
  if (::fstat(nFd, &st) != 0) return errno;
  nSize = static_cast<uint64_t>(st.st_size);
  return 0;
}

bool CUploadForm::Attach(CURL* handle, const std::string& filePath, UploadSource& source) {
  source.nOffset = 0;
  curl_mime_free(m_pMime);
  m_pMime = curl_mime_init(handle);
  curl_mimepart* part = m_pMime ? curl_mime_addpart(m_pMime) : nullptr;
  if (!part || curl_mime_name(part, "file") != CURLE_OK ||
      curl_mime_filename(part, CToolUtil::GetFileName(filePath).c_str()) != CURLE_OK ||
      curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
      curl_mime_data_cb(part, static_cast<curl_off_t>(source.nSize), &UploadRead, &UploadSeek,
                        nullptr, &source) != CURLE_OK) {
    return false;
  }
  curl_easy_setopt(handle, CURLOPT_MIMEPOST, m_pMime);
  return true;
}

}  // namespace httpimpl
}  // namespace vek
