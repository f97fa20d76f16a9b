// CHttpWork: the transfer steps. Each runs one engine operation on the record.
//
// Inside a download call (DownloadCall.h) a step asks the engine for the digest of what arrives
// when the call verifies, writes where the call stages, and leaves the transfer's result with
// the call for the verification step. On a record of no call it is the plain engine operation,
// which for files stages and replaces the target by itself.
#include <curl/curl.h>

#include <string>

#include "http/DownloadCall.h"
#include "http/HttpWork.h"
#include "http/RedirectInfoAnswer.h"
#include "vek/HttpUtil.h"
#include "vek/LogMessage.h"
#include "vek/ToolUtil.h"

namespace {
constexpr char kLogSource[] = "HttpWork";
}  // namespace

namespace nivex {
namespace {

// The engine shared by every CHttpWork of the process. It exists for as long as a CHttpWork
// does; a transfer step that runs without one fails instead of crashing.
vek::CHttpUtil* Engine() {
  vek::CHttpUtil* engine = CSingleton<vek::CHttpUtil>::m_pInstance;
  if (engine == nullptr) {
    VEK_LOG(vek::VEK_LOG_ERROR, "http engine is not created");
  }
  return engine;
}

using PlainOperation = bool (vek::CHttpUtil::*)(vek::HttpUtilInfo&);
using CallOperation = bool (vek::CHttpUtil::*)(vek::HttpUtilInfo&, const vek::HttpTransferOptions&,
                                               vek::HttpTransferResult&);

bool RunStep(vek::HttpUtilInfo& info, PlainOperation plain, CallOperation withCall) {
  vek::CHttpUtil* engine = Engine();
  if (engine == nullptr) return false;
  CDownloadCall* call = CDownloadCall::For(info);
  if (call == nullptr) return (engine->*plain)(info);
  const vek::HttpTransferOptions options = call->Options();
  const bool ok = (engine->*withCall)(info, options, call->Result());
  call->AfterTransfer(ok);
  return ok;
}

}  // namespace
}  // namespace nivex

// The steps that answer into strResponse start from an empty body, so that the answer of a
// failed attempt cannot leak into the next one.

bool CHttpWork::HttpRequestCallbackForGet(vek::HttpUtilInfo& info) {
  info.strResponse.clear();
  nivex::CDownloadCall* call = nivex::CDownloadCall::For(info);
  if (call != nullptr && call->Streams()) {
    // A download whose caller never sees the answer: it goes into the call's staging file only.
    if (nivex::RunStep(info, &vek::CHttpUtil::HttpGetToFile, &vek::CHttpUtil::HttpGetToFile)) {
      return true;
    }
    // A write into the staging file that failed (a full disk, or an announced size beyond the
    // free space) is no failure of the server: the answer comes through memory instead, and the
    // file's error is reported by the write after the download, as for any download through
    // memory. Any other failure is the attempt's.
    const bool fileFailed =
        info.nHttpCode >= 200 && info.nHttpCode <= 299 &&
        (info.nCurlCode == CURLE_WRITE_ERROR || info.nCurlCode == CURLE_FILESIZE_EXCEEDED);
    if (!fileFailed) return false;
    call->StopStreaming();
  }
  return nivex::RunStep(info, &vek::CHttpUtil::Get, &vek::CHttpUtil::Get);
}

bool CHttpWork::HttpRequestCallbackForPost(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = nivex::Engine();
  info.strResponse.clear();
  return engine != nullptr && engine->Post(info);
}

// The redirect-info query: its answer is read up to the reader's bound and no further, and its
// body, which carries the host's identity, goes no further than the identity header may.
bool CHttpWork::HttpRequestCallbackForRedirectInfo(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = nivex::Engine();
  info.strResponse.clear();
  vek::HttpTransferOptions options;
  options.nMaxBodyBytes = nivex::kMaxRedirectInfoAnswerBytes;
  vek::HttpTransferResult result;
  return engine != nullptr && engine->Post(info, options, result, /*bBodyHostBound=*/true);
}

bool CHttpWork::HttpRequestCallbackForPostFile(vek::HttpUtilInfo& info) {
  vek::CHttpUtil* engine = nivex::Engine();
  info.strResponse.clear();
  return engine != nullptr && engine->PostFile(info);
}

bool CHttpWork::HttpRequestCallbackForGetRangeFile(vek::HttpUtilInfo& info) {
  return nivex::RunStep(info, &vek::CHttpUtil::HttpRangeGetToFile,
                        &vek::CHttpUtil::HttpRangeGetToFile);
}

bool CHttpWork::HttpRequestCallbackForResumableDownload(vek::HttpUtilInfo& info) {
  return nivex::RunStep(info, &vek::CHttpUtil::HttpResumableGetToFile,
                        &vek::CHttpUtil::HttpResumableGetToFile);
}

bool CHttpWork::HttpRequestCallbackForMaxSpeedDownload(vek::HttpUtilInfo& info) {
  if (nivex::RunStep(info, &vek::CHttpUtil::HttpMaxSpeedGetToFile,
                     &vek::CHttpUtil::HttpMaxSpeedGetToFile)) {
    return true;
  }
  // Read at once: any later call may overwrite the thread's last error code.
  info.nErrorCode = vek::CToolUtil::GetLastErrorCode();
  VEK_LOG(vek::VEK_LOG_ERROR, "HttpMaxSpeedGetToFile %s fail, error code is %d",
          info.strFilePath.c_str(), info.nErrorCode);
  return false;
}
