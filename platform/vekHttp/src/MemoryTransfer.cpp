#include "MemoryTransfer.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "BodyFollower.h"
#include "BodyTee.h"
#include "Exchange.h"
#include "FileSink.h"
#include "Prefault.h"
#include "Progress.h"
#include "RecordCheck.h"
#include "Report.h"
#include "ResponseHead.h"
#include "UploadSource.h"
#include "vek/AlgorithmUtil.h"

namespace vek {
namespace httpimpl {

namespace {

// An announced body is reserved whole, so it is never copied while it grows; from this size on
// its buffer is also worked on (written into a staging file, digested) by followers beside the
// transfer rather than on the transfer's thread, where a thread costs less than it saves.
constexpr int64_t kFollowFrom = 1ll << 20;

struct MemorySink {
  ResponseHead* pHead = nullptr;
  std::string strBody;
  uint64_t nLimit = 0;
  CBodyFollower* pDigest = nullptr;
  CBodyTee* pTee = nullptr;
  CPrefault* pPrefault = nullptr;
  CProgress* pProgress = nullptr;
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
  const size_t length = HeadCallback(data, size, count, sink.pHead);
  const ResponseHead& head = *sink.pHead;
  const bool end = length == size * count && (length == 2 || length == 1) &&
                   (data[0] == '\r' || data[0] == '\n');
  if (end && Is2xx(head.nStatus) && head.nContentLength > 0 &&
      static_cast<uint64_t>(head.nContentLength) > sink.nLimit) {
    sink.bTooLarge = true;
    return 0;
  }
  return length;
}

// The first byte of a 2xx body: the announced length is checked against the limit and reserved
// whole, its pages advised and faulted in ahead. False when the body is too large.
bool ReserveBody(MemorySink& sink) {
  sink.bReserved = true;
  const int64_t announced = sink.pHead->nContentLength;
  sink.pProgress->SetTotal(announced);
  if (announced > 0 && static_cast<uint64_t>(announced) > sink.nLimit) {
    sink.bTooLarge = true;
    return false;
  }
  if (announced > 0) {
    const size_t want = static_cast<size_t>(announced);
    sink.strBody.reserve(want);
    sink.bStable = announced >= kFollowFrom && sink.strBody.capacity() >= want;
    AdviseHugePages(sink.strBody.data(), want);
    sink.pPrefault->Start(sink.strBody.data(), want);
  }
  return true;
}

size_t MemoryWrite(char* data, size_t size, size_t count, void* user) {
  MemorySink& sink = *static_cast<MemorySink*>(user);
  size_t length = size * count;
  if (!Is2xx(sink.pHead->nStatus)) return length;  // an error page is dropped
  try {
    if (!sink.bReserved && !ReserveBody(sink)) return 0;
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

EMethod MethodOf(EBody body) {
  return body == EBody::kNone     ? EMethod::kGet
         : body == EBody::kBuffer ? EMethod::kPost
                                  : EMethod::kMimePost;
}

// One operation into memory: the answer's buffer with whatever follows it while it grows, and
// the upload. The members are declared in the order that lets each end before what it uses goes:
// the form before the upload file, the followers before the buffer.
class CMemoryTransfer {
 public:
  CMemoryTransfer(HttpUtilInfo& info, EBody body, const HttpTransferOptions& options,
                  uint64_t limit);

  // Opens the upload file of PostFile: 0, or the errno of the failure.
  int OpenUpload() { return m_eBody == EBody::kFile ? m_source.Open(m_info.strFilePath) : 0; }
  void Run(CCurlPool& pool, bool bBodyHostBound, Outcome& outcome);
  // Whether the operation succeeded, with outcome completed by the failures of the sink and the
  // upload; the followers are done with the buffer afterwards. On success the body moves into
  // strResponse and result is filled; otherwise strResponse is emptied.
  bool Deliver(Outcome& outcome, HttpTransferResult& result);

 private:
  // The setup of each hop: its body starts afresh, then the callbacks and what the method sends.
  bool SetupHop(CURL* handle, EMethod method, Outcome& failed);
  void RestartBody();

  HttpUtilInfo& m_info;
  const EBody m_eBody;
  UploadSource m_source;
  TransferContext m_context;
  MemorySink m_sink;
  // Made only when asked for: an OpenSSL context per small request is measurable.
  std::unique_ptr<CMd5Digest> m_pDigest;
  std::unique_ptr<CBodyFollower> m_pDigestFollower;
  CBodyTee m_tee;
  // Declared after the sink's body: it ends before the buffer it populates goes.
  CPrefault m_prefault;
  CProgress m_progress;
  CUploadForm m_form;
};

CMemoryTransfer::CMemoryTransfer(HttpUtilInfo& info, EBody body, const HttpTransferOptions& options,
                                 uint64_t limit)
    : m_info(info),
      m_eBody(body),
      m_tee(body == EBody::kNone ? options.pStaged : nullptr),
      m_progress(info) {
  m_sink.pHead = &m_context.head;
  m_sink.nLimit = limit;
  if (options.bDigest) {
    m_pDigest.reset(new CMd5Digest());
    CMd5Digest* md5 = m_pDigest.get();
    m_pDigestFollower.reset(new CBodyFollower([md5](const char* data, size_t size) {
      md5->Update(data, size);
      return true;
    }));
    m_sink.pDigest = m_pDigestFollower.get();
  }
  m_sink.pTee = &m_tee;
  m_sink.pPrefault = &m_prefault;
  m_sink.pProgress = &m_progress;
}

void CMemoryTransfer::Run(CCurlPool& pool, bool bBodyHostBound, Outcome& outcome) {
  ExchangePlan plan;
  plan.eMethod = MethodOf(m_eBody);
  plan.nTimeoutMs = m_info.nTimeout;
  plan.bBodyHostBound = bBodyHostBound;
  plan.fnSetup = [this](CURL* handle, EMethod method, Outcome& failed) {
    return SetupHop(handle, method, failed);
  };
  Exchange(pool, m_info, plan, m_context, outcome);
}

void CMemoryTransfer::RestartBody() {
  m_prefault.Stop();
  m_tee.Restart();
  m_sink.strBody.clear();
  m_sink.bReserved = false;
  m_sink.bStable = false;
  if (m_sink.pDigest != nullptr) {
    m_sink.pDigest->Restart();
    m_pDigest->Reset();
  }
}

bool CMemoryTransfer::SetupHop(CURL* handle, EMethod method, Outcome& failed) {
  // Each hop starts the body afresh (a redirected request sends everything again).
  RestartBody();
  // The file downloads' receive buffer: a large answer arrives in fewer, larger pieces.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kFileBufferSize);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &MemoryWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &m_sink);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &MemoryHead);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &m_sink);
  if (method == EMethod::kPost) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(m_info.strPostData.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, m_info.strPostData.data());
  } else if (method == EMethod::kMimePost) {
    if (!m_form.Attach(handle, m_info.strFilePath, m_source)) {
      failed = Refusal(CURLE_OUT_OF_MEMORY, ENOMEM, "cannot build the form");
      return false;
    }
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  return true;
}

bool CMemoryTransfer::Deliver(Outcome& outcome, HttpTransferResult& result) {
  if (m_sink.bTooLarge) {
    outcome.nLocalErrno = EFBIG;
    outcome.strDetail = "answer is larger than " + std::to_string(m_sink.nLimit) + " bytes";
  } else if (m_sink.nErr != 0) {
    outcome.nLocalErrno = m_sink.nErr;
    outcome.strDetail = "out of memory for the answer";
  } else if (m_source.nErr != 0) {
    outcome.nLocalErrno = m_source.nErr;
    outcome.strDetail = "cannot read the upload file";
  }
  const bool ok = outcome.eCurl == CURLE_OK && Is2xx(outcome.nStatus) && !m_sink.bTooLarge &&
                  m_sink.nErr == 0 && m_source.nErr == 0;
  // The followers must be done with the buffer before it moves into the record.
  m_prefault.Stop();
  const bool teeComplete = m_tee.Finish(m_sink.strBody.size());
  const size_t digested = m_sink.pDigest != nullptr ? m_sink.pDigest->Finish() : 0;
  if (!ok) {
    m_info.strResponse.clear();
    return false;
  }
  result.nBytes = m_sink.strBody.size();
  result.nTotal = static_cast<int64_t>(m_sink.strBody.size());
  if (m_sink.pDigest != nullptr && digested == m_sink.strBody.size()) {
    result.strMd5 = m_pDigest->FinalHex();
  }
  result.bStaged = teeComplete;
  m_info.strResponse.swap(m_sink.strBody);
  return true;
}

}  // namespace

bool ToMemory(CCurlPool& pool, uint64_t maxBodyBytes, HttpUtilInfo& info, const char* operation,
              EBody body, const HttpTransferOptions& options, HttpTransferResult& result,
              bool bBodyHostBound) {
  Outcome outcome;
  if (!ValidateRecord(info, outcome)) {
    info.strResponse.clear();
    Report(info, operation, false, outcome);
    return false;
  }
  CMemoryTransfer transfer(info, body, options,
                           options.nMaxBodyBytes != 0 ? options.nMaxBodyBytes : maxBodyBytes);
  if (const int err = transfer.OpenUpload()) {
    info.strResponse.clear();
    Report(info, operation, false, Refusal(CURLE_READ_ERROR, err, "cannot read the upload file"));
    return false;
  }
  transfer.Run(pool, bBodyHostBound, outcome);
  const bool ok = transfer.Deliver(outcome, result);
  Report(info, operation, ok, outcome);
  return ok;
}

}  // namespace httpimpl
}  // namespace vek
