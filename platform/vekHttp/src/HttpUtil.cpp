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
#include <cerrno>
#include <exception>
#include <memory>
#include <string>

#include "BodyFollower.h"
#include "BodyTee.h"
#include "CurlPool.h"
#include "Exchange.h"
#include "FileDigest.h"
#include "FileDownload.h"
#include "HeaderList.h"
#include "Prefault.h"
#include "Progress.h"
#include "RangeDownload.h"
#include "RecordCheck.h"
#include "Report.h"
#include "ResponseHead.h"
#include "vek/AlgorithmUtil.h"
#include "vek/MutexUtil.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"
#include "vek/ToolUtil.h"

namespace vek {

using httpimpl::CFileDigest;
using httpimpl::EMethod;
using httpimpl::ExchangePlan;
using httpimpl::Outcome;
using httpimpl::TransferContext;

namespace {

std::atomic<uint64_t> g_nMaxSpeed{CHttpUtil::kDefaultMaxSpeed};
std::atomic<uint32_t> g_nStallLimitSeconds{CHttpUtil::kDefaultStallLimitSeconds};

// An announced body is reserved whole, so it is never copied while it grows; from this size on
// its buffer is also worked on (written into a staging file, digested) by followers beside the
// transfer rather than on the transfer's thread, where a thread costs less than it saves.
constexpr int64_t kFollowFrom = 1ll << 20;

struct MemorySink {
  httpimpl::ResponseHead* pHead = nullptr;
  std::string strBody;
  uint64_t nLimit = 0;
  httpimpl::CBodyFollower* pDigest = nullptr;
  httpimpl::CBodyTee* pTee = nullptr;
  httpimpl::CPrefault* pPrefault = nullptr;
  httpimpl::CProgress* pProgress = nullptr;
  bool bReserved = false;
  bool bStable = false;  // the body's buffer holds its whole announced length: it never moves
  bool bTooLarge = false;
  int nErr = 0;
};

// The buffer is about to move (or go): whatever follows it must let go first.
void ReleaseBuffer(MemorySink& sink) {
  sink.bStable = false;
  sink.pPrefault->Stop();
  if (sink.pTee != nullptr) sink.pTee->Detach();
  if (sink.pDigest != nullptr) sink.pDigest->Detach();
}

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

// The head of every response of a transfer into memory. A success whose Content-Length is
// beyond the limit ends the transfer when its head is complete, before any of its body is read.
size_t MemoryHead(char* data, size_t size, size_t count, void* user) {
  MemorySink& sink = *static_cast<MemorySink*>(user);
  const size_t length = httpimpl::HeadCallback(data, size, count, sink.pHead);
  const httpimpl::ResponseHead& head = *sink.pHead;
  const bool end = length == size * count && (length == 2 || length == 1) &&
                   (data[0] == '\r' || data[0] == '\n');
  if (end && httpimpl::Is2xx(head.nStatus) && head.nContentLength > 0 &&
      static_cast<uint64_t>(head.nContentLength) > sink.nLimit) {
    sink.bTooLarge = true;
    return 0;
  }
  return length;
}

size_t MemoryWrite(char* data, size_t size, size_t count, void* user) {
  MemorySink& sink = *static_cast<MemorySink*>(user);
  size_t length = size * count;
  if (!httpimpl::Is2xx(sink.pHead->nStatus)) return length;  // an error page is dropped
  try {
    if (!sink.bReserved) {
      sink.bReserved = true;
      const int64_t announced = sink.pHead->nContentLength;
      sink.pProgress->SetTotal(announced);
      if (announced > 0 && static_cast<uint64_t>(announced) > sink.nLimit) {
        sink.bTooLarge = true;
        return 0;
      }
      if (announced > 0) {
        const size_t want = static_cast<size_t>(announced);
        sink.strBody.reserve(want);
        sink.bStable = announced >= kFollowFrom && sink.strBody.capacity() >= want;
        AdviseHugePages(sink.strBody.data(), want);
        sink.pPrefault->Start(sink.strBody.data(), want);
      }
    }
    if (length > sink.nLimit - sink.strBody.size()) {
      sink.bTooLarge = true;
      return 0;
    }
    if (sink.strBody.size() + length > sink.strBody.capacity()) ReleaseBuffer(sink);
    sink.strBody.append(data, length);
    sink.pPrefault->Arrived(sink.strBody.size());
    if (sink.pDigest != nullptr)
      sink.pDigest->Grew(sink.strBody.data(), sink.strBody.size(), sink.bStable);
    if (sink.pTee != nullptr)
      sink.pTee->Grew(sink.strBody.data(), sink.strBody.size(), sink.bStable);
    sink.pProgress->Set(sink.strBody.size());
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
  void Reset(curl_mime* mime) {
    curl_mime_free(pMime);
    pMime = mime;
  }
};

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

const HttpTransferOptions kNoOptions;

}  // namespace

struct CHttpUtil::Impl {
  httpimpl::CCurlPool pool;
  std::atomic<uint64_t> nMaxBodyBytes{CHttpUtil::kDefaultMaxBodyBytes};

  // Get, Post and PostFile: one request whose answer goes into strResponse.
  bool ToMemory(HttpUtilInfo& info, const char* operation, EBody body,
                const HttpTransferOptions& options, HttpTransferResult& result,
                bool bBodyHostBound = false) {
    Outcome outcome;
    if (!httpimpl::ValidateRecord(info, outcome)) {
      info.strResponse.clear();
      httpimpl::Report(info, operation, false, outcome);
      return false;
    }
    UploadSource source;
    if (body == EBody::kFile) {
      // Opened before anything is sent: a missing or unreadable file fails here, and neither a
      // planted link nor a FIFO at its name is followed or waited on.
      struct stat st;
      int err = 0;
      if (info.strFilePath.empty()) {
        err = ENOENT;
      } else if ((source.nFd = CSafeFile::OpenForRead(info.strFilePath)) < 0) {
        err = errno;
      } else if (::fstat(source.nFd, &st) != 0) {
        err = errno;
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

    TransferContext context;
    MemorySink sink;
    sink.pHead = &context.head;
    sink.nLimit = options.nMaxBodyBytes != 0 ? options.nMaxBodyBytes : nMaxBodyBytes.load();
    // Made only when asked for: an OpenSSL context per small request is measurable.
    std::unique_ptr<CMd5Digest> digest;
    std::unique_ptr<httpimpl::CBodyFollower> digestFollower;
    if (options.bDigest) {
      digest.reset(new CMd5Digest());
      CMd5Digest* md5 = digest.get();
      digestFollower.reset(new httpimpl::CBodyFollower([md5](const char* data, size_t size) {
        md5->Update(data, size);
        return true;
      }));
      sink.pDigest = digestFollower.get();
    }
    httpimpl::CBodyTee tee(body == EBody::kNone ? options.pStaged : nullptr);
    sink.pTee = &tee;
    // Declared after the sink's body: it ends before the buffer it populates goes.
    httpimpl::CPrefault prefault;
    sink.pPrefault = &prefault;
    httpimpl::CProgress progress(info);
    sink.pProgress = &progress;
    MimeHolder mime;
    ExchangePlan plan;
    plan.eMethod = body == EBody::kNone     ? EMethod::kGet
                   : body == EBody::kBuffer ? EMethod::kPost
                                            : EMethod::kMimePost;
    plan.nTimeoutMs = info.nTimeout;
    plan.bBodyHostBound = bBodyHostBound;
    plan.fnSetup = [&](CURL* h, EMethod method, Outcome& failed) {
      // Each hop starts the body afresh (a redirected request sends everything again).
      prefault.Stop();
      tee.Restart();
      sink.strBody.clear();
      sink.bReserved = false;
      sink.bStable = false;
      if (sink.pDigest != nullptr) {
        sink.pDigest->Restart();
        digest->Reset();
      }
      // The file downloads' receive buffer: a large answer arrives in fewer, larger pieces.
      curl_easy_setopt(h, CURLOPT_BUFFERSIZE, httpimpl::kFileBufferSize);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &MemoryWrite);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &MemoryHead);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
      if (method == EMethod::kPost) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(info.strPostData.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, info.strPostData.data());
      } else if (method == EMethod::kMimePost) {
        source.nOffset = 0;
        mime.Reset(curl_mime_init(h));
        curl_mimepart* part = mime.pMime ? curl_mime_addpart(mime.pMime) : nullptr;
        if (!part || curl_mime_name(part, "file") != CURLE_OK ||
            curl_mime_filename(part, CToolUtil::GetFileName(info.strFilePath).c_str()) !=
                CURLE_OK ||
            curl_mime_type(part, "application/octet-stream") != CURLE_OK ||
            curl_mime_data_cb(part, static_cast<curl_off_t>(source.nSize), &UploadRead, &UploadSeek,
                              nullptr, &source) != CURLE_OK) {
          failed = Refusal(CURLE_OUT_OF_MEMORY, ENOMEM, "cannot build the form");
          return false;
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.pMime);
      } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      }
      return true;
    };
    httpimpl::Exchange(pool, info, plan, context, outcome);
    if (sink.bTooLarge) {
      outcome.nLocalErrno = EFBIG;
      outcome.strDetail = "answer is larger than " + std::to_string(sink.nLimit) + " bytes";
    } else if (sink.nErr != 0) {
      outcome.nLocalErrno = sink.nErr;
      outcome.strDetail = "out of memory for the answer";
    } else if (source.nErr != 0) {
      outcome.nLocalErrno = source.nErr;
      outcome.strDetail = "cannot read the upload file";
    }
    const bool ok = outcome.eCurl == CURLE_OK && httpimpl::Is2xx(outcome.nStatus) &&
                    !sink.bTooLarge && sink.nErr == 0 && source.nErr == 0;
    // The followers must be done with the buffer before it moves into the record.
    prefault.Stop();
    const bool teeComplete = tee.Finish(sink.strBody.size());
    const size_t digested = sink.pDigest != nullptr ? sink.pDigest->Finish() : 0;
    if (ok) {
      result.nBytes = sink.strBody.size();
      result.nTotal = static_cast<int64_t>(sink.strBody.size());
      if (sink.pDigest != nullptr && digested == sink.strBody.size()) {
        result.strMd5 = digest->FinalHex();
      }
      result.bStaged = teeComplete;
      info.strResponse.swap(sink.strBody);
    } else {
      info.strResponse.clear();
    }
    httpimpl::Report(info, operation, ok, outcome);
    return ok;
  }

  enum class EFileMode { kStream, kMaxSpeed, kRange };

  // HttpGetToFile, HttpMaxSpeedGetToFile and HttpRangeGetToFile: into a staging file beside the
  // target, which replaces the target only on success (or the caller's staging file, which the
  // caller commits).
  bool ToFile(HttpUtilInfo& info, const char* operation, EFileMode mode,
              const HttpTransferOptions& options, HttpTransferResult& result) {
    Outcome outcome;
    if (!AcceptFileRecord(info, operation, outcome)) {
      return false;
    }
    CStagedFile own;
    CStagedFile* staged = options.pStaged;
    if (staged == nullptr) {
      if (!own.Begin(info.strFilePath)) {
        httpimpl::Report(info, operation, false,
                         Refusal(CURLE_WRITE_ERROR, CToolUtil::GetLastErrorCode(),
                                 "cannot stage the download beside its target"));
        return false;
      }
      staged = &own;
    } else if (!staged->IsActive() || !staged->Truncate()) {
      httpimpl::Report(info, operation, false,
                       Refusal(CURLE_WRITE_ERROR, EBADF, "the staging file is not usable"));
      return false;
    }
    const int fd = staged->Fd();
    CFileDigest digest(fd, options.bDigest);
    httpimpl::CProgress progress(info);
    bool ok = false;
    if (mode == EFileMode::kRange) {
      ok = httpimpl::RangeDownload(pool, info, fd, digest, progress, outcome, result);
    } else {
      const uint64_t speed = mode == EFileMode::kMaxSpeed ? g_nMaxSpeed.load() : 0;
      uint64_t written = 0;
      // A caller that stages the file itself commits it, durably as a rule: its disk writes
      // start while the body arrives, so that flush finds little left. (The speed-limited
      // download is slow enough for the flush to keep up anyway.)
      const bool flushEarly = staged != &own && mode == EFileMode::kStream;
      ok = httpimpl::StreamDownload(pool, info, fd, info.nTimeout, speed, digest, progress, written,
                                    outcome, flushEarly);
      result.nBytes = written;
      if (ok) result.nTotal = static_cast<int64_t>(written);
    }
    if (ok && options.bDigest) {
      result.strMd5 = digest.Finish(result.nBytes, result.nDigestRereads);
      if (result.strMd5.empty()) {
        ok = false;
        outcome.nLocalErrno = EIO;
        outcome.strDetail = "cannot read the file back for its digest";
      }
    }
    if (ok && staged == &own && !own.Commit(false)) {
      ok = false;
      outcome.nLocalErrno = CToolUtil::GetLastErrorCode();
      outcome.strDetail = "cannot move the download into place";
    }
    if (!ok) result.strMd5.clear();
    httpimpl::Report(info, operation, ok, outcome);
    return ok;
  }

  bool Resumable(HttpUtilInfo& info, const char* operation, const HttpTransferOptions& options,
                 HttpTransferResult& result) {
    Outcome outcome;
    if (!AcceptFileRecord(info, operation, outcome)) {
      return false;
    }
    bool ok = httpimpl::ResumeDownload(pool, info, options, outcome, result);
    if (!ok) result.strMd5.clear();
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
  HttpTransferResult result;
  return Get(info, kNoOptions, result);
}

bool CHttpUtil::Get(HttpUtilInfo& info, const HttpTransferOptions& options,
                    HttpTransferResult& result) {
  return Run(m_pImpl, info, "Get",
             [&](Impl& impl) { return impl.ToMemory(info, "Get", EBody::kNone, options, result); });
}

bool CHttpUtil::Post(HttpUtilInfo& info) {
  HttpTransferResult result;
  return Post(info, kNoOptions, result);
}

bool CHttpUtil::Post(HttpUtilInfo& info, const HttpTransferOptions& options,
                     HttpTransferResult& result, bool bBodyHostBound) {
  return Run(m_pImpl, info, "Post", [&](Impl& impl) {
    return impl.ToMemory(info, "Post", EBody::kBuffer, options, result, bBodyHostBound);
  });
}

bool CHttpUtil::PostFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return Run(m_pImpl, info, "PostFile", [&](Impl& impl) {
    return impl.ToMemory(info, "PostFile", EBody::kFile, kNoOptions, result);
  });
}

bool CHttpUtil::HttpGetToFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return HttpGetToFile(info, kNoOptions, result);
}

bool CHttpUtil::HttpGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                              HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpGetToFile", [&](Impl& impl) {
    return impl.ToFile(info, "HttpGetToFile", Impl::EFileMode::kStream, options, result);
  });
}

bool CHttpUtil::HttpRangeGetToFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return HttpRangeGetToFile(info, kNoOptions, result);
}

bool CHttpUtil::HttpRangeGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                   HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpRangeGetToFile", [&](Impl& impl) {
    return impl.ToFile(info, "HttpRangeGetToFile", Impl::EFileMode::kRange, options, result);
  });
}

bool CHttpUtil::HttpResumableGetToFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return HttpResumableGetToFile(info, kNoOptions, result);
}

bool CHttpUtil::HttpResumableGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                       HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpResumableGetToFile", [&](Impl& impl) {
    return impl.Resumable(info, "HttpResumableGetToFile", options, result);
  });
}

bool CHttpUtil::HttpMaxSpeedGetToFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return HttpMaxSpeedGetToFile(info, kNoOptions, result);
}

bool CHttpUtil::HttpMaxSpeedGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                      HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpMaxSpeedGetToFile", [&](Impl& impl) {
    return impl.ToFile(info, "HttpMaxSpeedGetToFile", Impl::EFileMode::kMaxSpeed, options, result);
  });
}

bool CHttpUtil::SetMaxBodyBytes(uint64_t bytes) {
  if (bytes == 0 || m_pImpl == nullptr) return false;
  m_pImpl->nMaxBodyBytes = bytes;
  return true;
}

uint64_t CHttpUtil::GetMaxBodyBytes() const {
  return m_pImpl != nullptr ? m_pImpl->nMaxBodyBytes.load() : kDefaultMaxBodyBytes;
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

void CHttpUtil::SetProgressObserver(IHttpProgressObserver* observer) {
  httpimpl::SetProgressObserverPointer(observer);
}

void CHttpUtil::SetHostBoundHeaders(const std::vector<std::string>& names) {
  try {
    httpimpl::SetHostBoundHeaderNames(names, false);
  } catch (...) {
    // Out of memory: the earlier list stays.
  }
}

void CHttpUtil::AddHostBoundHeaders(const std::vector<std::string>& names) {
  try {
    httpimpl::SetHostBoundHeaderNames(names, true);
  } catch (...) {
    // Out of memory: the earlier list stays.
  }
}

namespace {
CStdMutex g_userAgentLock;
std::string g_strUserAgent VEK_GUARDED_BY(g_userAgentLock);
}  // namespace

bool CHttpUtil::SetUserAgent(const std::string& userAgent) {
  if (userAgent.find_first_of("\r\n") != std::string::npos) return false;
  try {
    CStdLock guard(g_userAgentLock);
    g_strUserAgent = userAgent;
    return true;
  } catch (...) {
    return false;
  }
}

std::string CHttpUtil::GetUserAgent() {
  CStdLock guard(g_userAgentLock);
  return g_strUserAgent;
}

}  // namespace vek
