// CHttpUtil: the seven operations on top of the pool, the shared transfer parts and the file
// downloads. Each operation checks its record, runs, and reports (record codes, log line, last
// error code) exactly once; no exception leaves it.
#include "vek/HttpUtil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <exception>
#include <string>

#include "CurlPool.h"
#include "FileDownload.h"
#include "HttpTransfer.h"
#include "RangeDownload.h"
#include "TempTarget.h"

namespace vek {

using httpimpl::CHeaderList;
using httpimpl::CPooledHandle;
using httpimpl::CTempTarget;
using httpimpl::Outcome;
using httpimpl::TransferContext;

namespace {

std::atomic<uint64_t> g_nMaxSpeed{CHttpUtil::kDefaultMaxSpeed};
std::atomic<uint32_t> g_nStallLimitSeconds{CHttpUtil::kDefaultStallLimitSeconds};

// Reserving by Content-Length keeps a large body from being copied while the string grows; a
// server that announces more than this gets the ordinary growth instead of a huge reservation.
constexpr int64_t kMaxReserve = 256ll << 20;

struct MemorySink {
  const httpimpl::ResponseHead* pHead = nullptr;
  std::string strBody;
  bool bReserved = false;
  int nErr = 0;
};

// A large body is written once from start to end: backing it with huge pages where the
// system allows it on request saves most of its page faults. Only the whole huge pages inside
// the block are advised; the advice is a hint and its failure changes nothing.
void AdviseHugePages(char* block, size_t size) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (size < 4 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

size_t MemoryWrite(char* data, size_t size, size_t count, void* user) {
  MemorySink& sink = *static_cast<MemorySink*>(user);
  size_t length = size * count;
  if (!httpimpl::Is2xx(sink.pHead->nStatus)) return length;  // an error page is dropped
  try {
    if (!sink.bReserved) {
      sink.bReserved = true;
      if (sink.pHead->nContentLength > 0) {
        const size_t want = static_cast<size_t>(std::min(sink.pHead->nContentLength, kMaxReserve));
        sink.strBody.reserve(want);
        AdviseHugePages(sink.strBody.data(), want);
      }
    }
    sink.strBody.append(data, length);
  } catch (...) {
    sink.nErr = ENOMEM;
    return 0;
  }
  return length;
}

// The upload file of PostFile, read by libcurl as it sends.
struct UploadSource {
  int nFd = -1;
  uint64_t nSize = 0;
  uint64_t nOffset = 0;
  int nErr = 0;
  ~UploadSource() {
    if (nFd >= 0) ::close(nFd);
  }
};

size_t UploadRead(char* buffer, size_t size, size_t count, void* user) {
  UploadSource& source = *static_cast<UploadSource*>(user);
  size_t want = size * count;
  for (;;) {
    ssize_t n = ::pread(source.nFd, buffer, want, static_cast<off_t>(source.nOffset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      source.nErr = errno;
      return CURL_READFUNC_ABORT;
    }
    source.nOffset += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
}

int UploadSeek(void* user, curl_off_t offset, int origin) {
  UploadSource& source = *static_cast<UploadSource*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  source.nOffset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct MimeHolder {
  curl_mime* pMime = nullptr;
  ~MimeHolder() { curl_mime_free(pMime); }
};

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Outcome Refusal(CURLcode code, int err, const char* why) {
  Outcome outcome;
  outcome.eCurl = code;
  outcome.nLocalErrno = err;
  outcome.strDetail = why;
  return outcome;
}

// Runs body; an exception (an allocation failure, say) becomes a reported failure.
template <class Body>
bool Guarded(HttpUtilInfo& info, const char* operation, Body&& body) {
  try {
    return body();
  } catch (...) {
  }
  try {
    httpimpl::Report(info, operation, false,
                     Refusal(CURLE_OUT_OF_MEMORY, ENOMEM, "unexpected failure inside the engine"));
  } catch (...) {
    info.nHttpCode = 0;
    info.nCurlCode = CURLE_OUT_OF_MEMORY;
  }
  return false;
}

enum class EBody { kNone, kBuffer, kFile };

// The checks of a record for a download into a file, before anything is created: a refused
// record is reported here and the transfer does not start.
bool AcceptFileRecord(HttpUtilInfo& info, const char* operation, Outcome& outcome) {
  if (!httpimpl::ValidateRecord(info, outcome)) {
    httpimpl::Report(info, operation, false, outcome);
    return false;
  }
  if (info.strFilePath.empty()) {
    httpimpl::Report(info, operation, false,
                     Refusal(CURLE_BAD_FUNCTION_ARGUMENT, EINVAL, "empty file path"));
    return false;
  }
  return true;
}

}  // namespace

struct CHttpUtil::Impl {
  httpimpl::CCurlPool pool;

  // Get, Post and PostFile: one request whose answer goes into strResponse.
  bool ToMemory(HttpUtilInfo& info, const char* operation, EBody body) {
    Outcome outcome;
    if (!httpimpl::ValidateRecord(info, outcome)) {
      info.strResponse.clear();
      httpimpl::Report(info, operation, false, outcome);
      return false;
    }
    UploadSource source;
    if (body == EBody::kFile) {
      // Opened before anything is sent: a missing or unreadable file fails here.
      struct stat st;
      int err = 0;
      if (info.strFilePath.empty()) {
        err = ENOENT;
      } else if ((source.nFd = ::open(info.strFilePath.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        err = errno;
      } else if (::fstat(source.nFd, &st) != 0) {
        err = errno;
      } else if (!S_ISREG(st.st_mode)) {
        err = EISDIR;
      } else {
        source.nSize = static_cast<uint64_t>(st.st_size);
      }
      if (err != 0) {
        info.strResponse.clear();
        httpimpl::Report(info, operation, false,
                         Refusal(CURLE_READ_ERROR, err, "cannot read the upload file"));
        return false;
      }
    }

    CPooledHandle handle(pool);
    CHeaderList headers(info, body != EBody::kNone);
    if (!handle.Get() || !headers.Ok()) {
      info.strResponse.clear();
      httpimpl::Report(info, operation, false, Refusal(CURLE_OUT_OF_MEMORY, ENOMEM, "out of memory"));
      return false;
    }
    CURL* h = handle.Get();
    TransferContext context;
    httpimpl::ApplyCommonOptions(handle, info, info.nTimeout, headers, context);
    MemorySink sink;
    sink.pHead = &context.head;
    // The file downloads' receive buffer: a large answer arrives in fewer, larger pieces.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, httpimpl::kFileBufferSize);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &MemoryWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    MimeHolder mime;
    if (body == EBody::kBuffer) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(info.strPostData.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, info.strPostData.data());
    } else if (body == EBody::kFile) {
      mime.pMime = curl_mime_init(h);
      curl_mimepart* part = mime.pMime ? curl_mime_addpart(mime.pMime) : nullptr;
      if (!part || curl_mime_name(part, "file") != CURLE_OK ||
          curl_mime_filename(part, BaseName(info.strFilePath).c_str()) != CURLE_OK ||
          curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
          curl_mime_data_cb(part, static_cast<curl_off_t>(source.nSize), &UploadRead,
                            &UploadSeek, nullptr, &source) != CURLE_OK) {
        info.strResponse.clear();
        httpimpl::Report(info, operation, false,
                         Refusal(CURLE_OUT_OF_MEMORY, ENOMEM, "cannot build the form"));
        return false;
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.pMime);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    httpimpl::Perform(h, handle.Multi(), context, outcome);
    if (sink.nErr != 0) {
      outcome.nLocalErrno = sink.nErr;
      outcome.strDetail = "out of memory for the answer";
    } else if (source.nErr != 0) {
      outcome.nLocalErrno = source.nErr;
      outcome.strDetail = "cannot read the upload file";
    }
    const bool ok = outcome.eCurl == CURLE_OK && httpimpl::Is2xx(outcome.nStatus) &&
                    sink.nErr == 0 && source.nErr == 0;
    if (ok) {
      info.strResponse.swap(sink.strBody);
    } else {
      info.strResponse.clear();
    }
    httpimpl::Report(info, operation, ok, outcome);
    return ok;
  }

  enum class EFileMode { kStream, kMaxSpeed, kRange };

  // HttpGetToFile, HttpMaxSpeedGetToFile and HttpRangeGetToFile: into a temporary file beside
  // the target, renamed over it only on success.
  bool ToFile(HttpUtilInfo& info, const char* operation, EFileMode mode) {
    Outcome outcome;
    if (!AcceptFileRecord(info, operation, outcome)) {
      return false;
    }
    CTempTarget target;
    int err = 0;
    if (!target.Create(info.strFilePath, err)) {
      httpimpl::Report(info, operation, false,
                       Refusal(CURLE_WRITE_ERROR, err, "cannot create a file beside the target"));
      return false;
    }
    bool ok = false;
    if (mode == EFileMode::kRange) {
      ok = httpimpl::RangeDownload(pool, info, target, outcome);
    } else {
      const uint64_t speed = mode == EFileMode::kMaxSpeed ? g_nMaxSpeed.load() : 0;
      ok = httpimpl::StreamDownload(pool, info, target.Fd(), info.nTimeout, speed, outcome);
    }
    if (ok && !target.Commit(err)) {
      ok = false;
      outcome.nLocalErrno = err;
      outcome.strDetail = "cannot move the download into place";
    }
    httpimpl::Report(info, operation, ok, outcome);
    return ok;
  }

  bool Resumable(HttpUtilInfo& info, const char* operation) {
    Outcome outcome;
    if (!AcceptFileRecord(info, operation, outcome)) {
      return false;
    }
    bool ok = httpimpl::ResumeDownload(pool, info, outcome);
    httpimpl::Report(info, operation, ok, outcome);
    return ok;
  }
};

CHttpUtil::CHttpUtil() : m_pImpl(nullptr) {
  try {
    m_pImpl = new Impl;
  } catch (...) {
    m_pImpl = nullptr;
  }
}

CHttpUtil::~CHttpUtil() { delete m_pImpl; }

namespace {

// Runs one operation on the engine's state; an engine whose state could not be made refuses.
template <class State, class Call>
bool Run(State* state, HttpUtilInfo& info, const char* operation, Call&& call) {
  return Guarded(info, operation, [&]() {
    if (!state) {
      httpimpl::Report(info, operation, false,
                       Refusal(CURLE_FAILED_INIT, ENOMEM, "engine not initialised"));
      return false;
    }
    return call(*state);
  });
}

}  // namespace

bool CHttpUtil::Get(HttpUtilInfo& info) {
  return Run(m_pImpl, info, "Get",
             [&](Impl& impl) { return impl.ToMemory(info, "Get", EBody::kNone); });
}

bool CHttpUtil::Post(HttpUtilInfo& info) {
  return Run(m_pImpl, info, "Post",
             [&](Impl& impl) { return impl.ToMemory(info, "Post", EBody::kBuffer); });
}

bool CHttpUtil::PostFile(HttpUtilInfo& info) {
  return Run(m_pImpl, info, "PostFile",
             [&](Impl& impl) { return impl.ToMemory(info, "PostFile", EBody::kFile); });
}

bool CHttpUtil::HttpGetToFile(HttpUtilInfo& info) {
  return Run(m_pImpl, info, "HttpGetToFile", [&](Impl& impl) {
    return impl.ToFile(info, "HttpGetToFile", Impl::EFileMode::kStream);
  });
}

bool CHttpUtil::HttpRangeGetToFile(HttpUtilInfo& info) {
  return Run(m_pImpl, info, "HttpRangeGetToFile", [&](Impl& impl) {
    return impl.ToFile(info, "HttpRangeGetToFile", Impl::EFileMode::kRange);
  });
}

bool CHttpUtil::HttpResumableGetToFile(HttpUtilInfo& info) {
  return Run(m_pImpl, info, "HttpResumableGetToFile",
             [&](Impl& impl) { return impl.Resumable(info, "HttpResumableGetToFile"); });
}

bool CHttpUtil::HttpMaxSpeedGetToFile(HttpUtilInfo& info) {
  return Run(m_pImpl, info, "HttpMaxSpeedGetToFile", [&](Impl& impl) {
    return impl.ToFile(info, "HttpMaxSpeedGetToFile", Impl::EFileMode::kMaxSpeed);
  });
}

bool CHttpUtil::SetMaxSpeed(uint64_t bytesPerSecond) {
  if (bytesPerSecond == 0) return false;
  g_nMaxSpeed = bytesPerSecond;
  return true;
}

uint64_t CHttpUtil::GetMaxSpeed() { return g_nMaxSpeed; }

bool CHttpUtil::SetStallLimitSeconds(uint32_t seconds) {
  if (seconds < 1 || seconds > 3600) return false;
  g_nStallLimitSeconds = seconds;
  return true;
}

uint32_t CHttpUtil::GetStallLimitSeconds() { return g_nStallLimitSeconds; }

namespace {
std::mutex g_userAgentLock;
std::string g_strUserAgent;  // guarded by g_userAgentLock
}  // namespace

bool CHttpUtil::SetUserAgent(const std::string& userAgent) {
  if (userAgent.find_first_of("\r\n") != std::string::npos) return false;
  try {
    std::lock_guard<std::mutex> guard(g_userAgentLock);
    g_strUserAgent = userAgent;
    return true;
  } catch (...) {
    return false;
  }
}

std::string CHttpUtil::GetUserAgent() {
  std::lock_guard<std::mutex> guard(g_userAgentLock);
  return g_strUserAgent;
}

}  // namespace vek
