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
//
// DownloadCall.cpp holds the call itself, DownloadStaging.cpp its staging file (BeginStaging,
// CommitStreamed, StopStreaming).
#pragma once

#include <cstdint>
#include <string>

#include "IHttpInterface.h"
#include "vek/HttpUtil.h"
#include "vek/StagedFile.h"

namespace nivex {

enum class EDownloadKind : int {
  kBuffer,             // into memory (DownLoadBuffer)
  kFileThroughMemory,  // into memory, then durably into the file (DownLoadFileWithErrCode)
  kFileStreamed,       // the same, streamed into the staging file instead of memory where it can
                       // be (the argument forms, whose caller never sees the record)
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
  // A streamed download whose staging file is ready: its transfers write there, never into
  // memory. (Where none could be made, it goes through memory instead.)
  bool Streams() const {
    return Kind() == EDownloadKind::kFileStreamed && Owner().m_staged.IsActive();
  }
  // Whose transfer writes a file (the staging file or the partial file).
  bool WritesFile() const {
    return Streams() ||
           (Kind() != EDownloadKind::kBuffer && Kind() != EDownloadKind::kFileThroughMemory &&
            Kind() != EDownloadKind::kFileStreamed);
  }

  // The staging file of the ranged and the speed-limited download, begun for the record's
  // strFilePath before the first attempt; for the resumable download one not begun, which the
  // engine begins when a server restarts the file (the partial file itself is checked instead:
  // a planted link or another user's file fails before any request); for the download through
  // memory one that
  // the answer is written into while it arrives, when its directory exists (false otherwise:
  // the content is then written after the download). The streamed download stages the same way;
  // when the target's directory does not exist yet (it is made after the download, as for the
  // download through memory) its staging file is in the nearest directory that does, on the same
  // file system (false when none may be written: then it goes through memory).
  bool BeginStaging();
  vek::CStagedFile& Staging() { return Owner().m_staged; }
  // A streamed download whose content is complete (and verified): it replaces the target,
  // durably, the staging file from the nearest directory copied beside the target first. False,
  // with the thread's last error code set, when it cannot; the target is as it was then.
  bool CommitStreamed();
  // The streamed download gives up its staging file (the file's own failure, a full disk): its
  // answers go through memory from now on, and the write after the download reports what it
  // finds, as for any download through memory.
  void StopStreaming();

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
  // Stages the streamed download in the nearest directory above missingDir that exists.
  bool BeginStagingElsewhere(const std::string& missingDir);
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
  bool m_bStagedElsewhere = false;  // m_staged is in another directory than the target
  vek::HttpTransferResult m_result;
  int64_t m_nPartialBefore = -1;
  int m_nPinFd = -1;  // the resumable download's partial file, held open from before the transfer
};

}  // namespace nivex
