// CDownloadCall: one call of a GET download, beside the caller's record.
//
// What a call verifies is decided by what the caller asked for at that call (the record's
// bCheckMd5 when the call starts), never by what an earlier call left on the record. The call
// also owns where its content goes until it is verified: the staging file of a ranged or
// speed-limited download (which replaces the target only after a verified attempt), the
// staging file of a resumable download's restart, and the result of the latest transfer (its
// digest, computed while the bytes arrived). The transfer steps find the call of their record
// through For(): the steps are static functions with a fixed signature (records carry them as
// values), so the call travels beside the record, registered for the calling thread.
//
// A call made for a record that already has one on this thread (a file download running its
// buffer download, say) joins it: one call, one decision. Not thread-safe; a call lives on the
// stack of the thread that runs the download.
#pragma once

#include <cstdint>

#include "IHttpInterface.h"
#include "vek/HttpUtil.h"
#include "vek/StagedFile.h"

namespace nivex {

enum class EDownloadKind : int {
  kBuffer,             // into memory (DownLoadBuffer)
  kFileThroughMemory,  // into memory, then durably into the file (DownLoadFileWithErrCode)
  kRange,              // straight into a staging file, by ranges
  kMaxSpeed,           // straight into a staging file, at limited speed
  kResumable,          // continuing the partial file in place
};

class CDownloadCall {
 public:
  // Registers the call for request on this thread and clears the record's verification results
  // (bMd5Verified, strMd5), which from now on describe this call's content.
  CDownloadCall(HttpRequestInfo& request, EDownloadKind kind);
  ~CDownloadCall();
  CDownloadCall(const CDownloadCall&) = delete;
  CDownloadCall& operator=(const CDownloadCall&) = delete;

  // The call registered for this record on this thread, or null.
  static CDownloadCall* For(const vek::HttpUtilInfo& record);

  EDownloadKind Kind() const { return Owner().m_eKind; }
  bool Verifies() const { return Owner().m_bVerify; }
  // Whether the transfer steps digest what arrives: when the call verifies, and while a cache
  // proxy answer is checked against the MD5 its route named.
  bool Digests() const { return Owner().m_bVerify || Owner().m_bDigestForProxy; }
  void SetDigestForProxy(bool bDigest) { Owner().m_bDigestForProxy = bDigest; }
  bool IsJoined() const { return m_pOwner != nullptr; }
  // The kinds whose transfer writes a file (the staging file or the partial file).
  bool WritesFile() const {
    return Kind() != EDownloadKind::kBuffer && Kind() != EDownloadKind::kFileThroughMemory;
  }

  // The staging file of the ranged and the speed-limited download, begun for the record's
  // strFilePath before the first attempt; for the resumable download one not begun, which the
  // engine begins when a server restarts the file (the partial file itself is checked instead:
  // a planted link or another user's file fails before any request); for the download through
  // memory one that
  // the answer is written into while it arrives, when its directory exists (false otherwise:
  // the content is then written after the download).
  bool BeginStaging();
  vek::CStagedFile& Staging() { return Owner().m_staged; }

  // The options of a transfer step of this call, and where its result goes. Called right before
  // each transfer (it also notes the resumable download's partial size, see Reject, and holds
  // on to its partial file, see IsWrittenFile).
  vek::HttpTransferOptions Options();
  vek::HttpTransferResult& Result() { return Owner().m_result; }
  // Called right after each transfer step with its result.
  void AfterTransfer(bool bOk);

  // An attempt whose content failed verification: what it wrote must not count. The staging
  // file is emptied (or, for a resumable restart, abandoned); a resumable download's own file is
  // cut back to what it held before the attempt when the content came from the cache proxy,
  // and removed (with its validator) when a server's whole file was wrong (continuing it would
  // never give the right content). A partial file that a 416 did not confirm whole is kept: the
  // file is asked for again from byte 0 beside it (RestartPending).
  void Reject(bool bFromCacheProxy);
  // The last attempt's content was refused and the transfer step is to run again, asking for
  // the whole file beside the partial one (the step's Options begin the staging file for it).
  bool RestartPending() const { return Owner().m_bRestart; }

  // Whether the resumable download's target is still the very file the last transfer wrote in
  // place (whoever can write its directory may have put another there meanwhile, while its
  // companion was fetched, say). True for the other kinds and for a restart, which is staged.
  bool IsWrittenFile() const;

  // A copy of the record (the cache proxy's) that belongs to this call while the alias lives.
  class CAlias {
   public:
    CAlias(CDownloadCall* call, const HttpRequestInfo& copy);
    ~CAlias();
    CAlias(const CAlias&) = delete;
    CAlias& operator=(const CAlias&) = delete;

   private:
    bool m_bRegistered = false;
  };

 private:
  // Remembers the size of the resumable download's partial file before a transfer.
  void NotePartial();
  CDownloadCall& Owner() { return m_pOwner != nullptr ? *m_pOwner : *this; }
  const CDownloadCall& Owner() const { return m_pOwner != nullptr ? *m_pOwner : *this; }

  void Unpin();

  HttpRequestInfo& m_request;
  CDownloadCall* m_pOwner = nullptr;  // the call this one joined
  EDownloadKind m_eKind;
  bool m_bVerify;
  bool m_bDigestForProxy = false;
  bool m_bRestart = false;
  vek::CStagedFile m_staged;
  vek::HttpTransferResult m_result;
  int64_t m_nPartialBefore = -1;
  int m_nPinFd = -1;  // the resumable download's partial file, held open from before the transfer
};

}  // namespace nivex
