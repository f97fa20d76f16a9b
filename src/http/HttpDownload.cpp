// CHttpWork: downloads into local files.
//
// Two kinds:
// - through memory (DownLoadFileWithErrCode): the whole answer arrives in strResponse (and in a
//   staging file beside the target while it arrives), each server's content is verified in its
//   own attempt, and only then is the target replaced, atomically and durably. The argument
//   forms built on it (DownLoadFile, DownLoadFileWithErrCode, DownLoadFileWithHeader) never hand
//   the record to their caller, so their answer is streamed into the staging file alone: the
//   same attempts, checks, log lines and commit, without the content in memory;
// - straight into a file (DownLoadRangeFile, DownLoadFileWithMaxSpeed, DownloadFileWithResumable):
//   the ranged and the speed-limited download write a staging file beside the target, verified
//   in each attempt, which replaces the target (atomically, not durably) only after an attempt
//   whose content matched; the resumable download continues its partial file, which is the
//   target itself.
// In every kind a failed download leaves an existing target as it was (the resumable kind keeps
// what arrived, to continue), and the target keeps its mode. Everything runs on the calling
// thread; the record belongs to the caller.
#include <cerrno>
#include <string>
#include <vector>

#include "common/NoThrow.h"
#include "http/DownloadCall.h"
#include "http/HttpUrl.h"
#include "http/HttpWork.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/ToolUtil.h"

namespace {
constexpr char kLogSource[] = "HttpWork";
}  // namespace

using nivex::CDownloadCall;
using nivex::EDownloadKind;

namespace nivex {
namespace {

// The directory of the target exists afterwards, or dir names the one that could not be made.
bool MakeTargetDir(const std::string& filePath, std::string& dir) {
  dir = vek::CToolUtil::GetFileDirPath(filePath);
  return vek::CDirUtil::IsDir(dir) || vek::CDirUtil::MakeDirPath(dir);
}

}  // namespace
}  // namespace nivex

// The log lines of one direct-to-file operation (log readers match them) and its transfer step.
struct CHttpWork::DirectDownloadTexts {
  EDownloadKind eKind;
  const char* operation;
  vek::VekLogLevel eRefusalLevel;  // level of the refusals and of the transfer failure
  const char* argsEmpty;
  const char* makeDirFail;  // followed by the directory
  const char* startPrefix;  // followed by the URL without scheme; null: no start line
  const char* transferFail;
  const char* successPrefix;  // followed by the file path when bSuccessWithPath
  bool bSuccessWithPath;
  bool (*transferStep)(vek::HttpUtilInfo&);
};

bool CHttpWork::DirectDownload(HttpRequestInfo& request, EDownloadKind kind) {
  static const DirectDownloadTexts kTexts[] = {
      {EDownloadKind::kRange, "DownLoadRangeFile", vek::VEK_LOG_WARN,
       "DownLoadRangeFile Args Empty", "MakeDirPath Fail ", nullptr, "download range file fail",
       "download range file success", false, &CHttpWork::HttpRequestCallbackForGetRangeFile},
      {EDownloadKind::kMaxSpeed, "DownLoadFileWithMaxSpeed", vek::VEK_LOG_ERROR,
       "DownLoadFileWithMaxSpeed Args Empty", "DownLoadFileWithMaxSpeed, MakeDirPath Fail ",
       "start DownLoadFileWithMaxSpeed ", "DownLoadFileWithMaxSpeed, downLoad file fail",
       "DownLoadFileWithMaxSpeed, DownLoadFile ok ", true,
       &CHttpWork::HttpRequestCallbackForMaxSpeedDownload},
      {EDownloadKind::kResumable, "DownloadFileWithResumable", vek::VEK_LOG_WARN,
       "DownloadFileWithResumable Args Empty", "MakeDirPath Fail ", nullptr,
       "resumable download file fail", "resumable download file success", false,
       &CHttpWork::HttpRequestCallbackForResumableDownload},
  };
  const DirectDownloadTexts* texts = &kTexts[0];
  while (texts->eKind != kind) ++texts;
  return NIVEX_NO_THROW(kFailWithException, texts->operation, false,
                        [&] { return DirectDownload(request, kind, *texts); });
}

bool CHttpWork::DirectDownload(HttpRequestInfo& request, EDownloadKind kind,
                               const DirectDownloadTexts& texts) {
  if (request.strUrl.empty() || request.strFilePath.empty()) {
    VEK_LOG(texts.eRefusalLevel, "%s", texts.argsEmpty);
    return false;
  }
  std::string dir;
  if (!nivex::MakeTargetDir(request.strFilePath, dir)) {
    VEK_LOG(texts.eRefusalLevel, "%s%s", texts.makeDirFail, dir.c_str());
    return false;
  }
  if (texts.startPrefix != nullptr) {
    VEK_LOG(vek::VEK_LOG_INFO, "%s%s", texts.startPrefix, nivex::ShownUrl(request.strUrl).c_str());
  }

  // The staging file is made (and the target checked) before any request: a target that may not
  // be replaced costs no transfer.
  CDownloadCall call(request, kind);
  if (!call.BeginStaging()) {
    request.nFileErrorCode = vek::CToolUtil::GetLastErrorCode();
    VEK_LOG(texts.eRefusalLevel, "%s", texts.transferFail);
    return false;
  }
  request.httpRequestCallback = texts.transferStep;
  if (!HttpGetRequestWithoutCallback(request)) {
    VEK_LOG(texts.eRefusalLevel, "%s", texts.transferFail);
    return false;
  }
  // A resumable download's file written in place must still be the target after its
  // verification, the last thing before the success is reported.
  if (!call.IsWrittenFile()) {
    request.nFileErrorCode = ESTALE;
    VEK_LOG(vek::VEK_LOG_WARN, "the target file %s was replaced during the download",
            request.strFilePath.c_str());
    VEK_LOG(texts.eRefusalLevel, "%s", texts.transferFail);
    return false;
  }
  // The verified content replaces the target; a resumable download's file is the target already,
  // unless a server sent the whole file again, which waits beside it.
  const bool bCommit = kind != EDownloadKind::kResumable || call.Result().bStaged;
  if (bCommit && !call.Staging().Commit(false)) {
    request.nFileErrorCode = vek::CToolUtil::GetLastErrorCode();
    VEK_LOG(texts.eRefusalLevel, "%s", texts.transferFail);
    return false;
  }
  if (texts.bSuccessWithPath) {
    VEK_LOG(vek::VEK_LOG_INFO, "%s%s", texts.successPrefix, request.strFilePath.c_str());
  } else {
    VEK_LOG(vek::VEK_LOG_INFO, "%s", texts.successPrefix);
  }
  return true;
}

bool CHttpWork::DownLoadFileWithErrCode(HttpRequestInfo& request) {
  return NIVEX_NO_THROW(kFailWithException, "DownLoadFileWithErrCode", false, [&] {
    if (request.strUrl.empty() || request.strFilePath.empty()) {
      VEK_LOG(vek::VEK_LOG_ERROR, "DownLoadFile Args Empty");
      return false;
    }
    // Each server's content is verified inside its own attempt when the call verifies, so what
    // comes back here is complete and, when asked, verified. While it arrives it is also
    // written into a staging file beside the target, which replaces the target (durably) only
    // now; content an attempt rejected was emptied out of it again.
    // Called by an argument form, whose caller never sees the record, the call streams: the
    // answer goes into that staging file only, never into memory.
    CDownloadCall call(request, EDownloadKind::kFileThroughMemory);
    call.BeginStaging();
    if (!DownLoadBuffer(request)) {
      VEK_LOG(vek::VEK_LOG_ERROR, "downLoad file fail");
      return false;
    }
    std::string dir;
    if (!nivex::MakeTargetDir(request.strFilePath, dir)) {
      VEK_LOG(vek::VEK_LOG_ERROR, "MakeDirPath Fail %s", dir.c_str());
      return false;
    }
    bool written = false;
    if (call.Streams()) {
      written = call.CommitStreamed();  // the content is in the staging file alone
    } else {
      vek::CStagedFile& staged = call.Staging();
      const bool bStagedWhole = staged.IsActive() && call.Result().bStaged &&
                                call.Result().nBytes == request.strResponse.size();
      if (!bStagedWhole) staged.Abandon();
      // Whatever the staged write could not do, the ordinary write does, with its own lines.
      written = (bStagedWhole && staged.Commit(true)) ||
                vek::CFileUtil::WriteNewFile(request.strFilePath, request.strResponse, false);
    }
    if (written) {
      VEK_LOG(vek::VEK_LOG_INFO, "DownLoadFile ok %s", request.strFilePath.c_str());
      return true;
    }
    request.nFileErrorCode = vek::CToolUtil::GetLastErrorCode();
    VEK_LOG(vek::VEK_LOG_ERROR, "WriteNewFile %s fail, error code is %d",
            request.strFilePath.c_str(), request.nFileErrorCode);
    return false;
  });
}

bool CHttpWork::DownLoadRangeFile(HttpRequestInfo& request) {
  return DirectDownload(request, EDownloadKind::kRange);
}

bool CHttpWork::DownLoadFileWithMaxSpeed(HttpRequestInfo& request) {
  return DirectDownload(request, EDownloadKind::kMaxSpeed);
}

bool CHttpWork::DownloadFileWithResumable(HttpRequestInfo& request) {
  return DirectDownload(request, EDownloadKind::kResumable);
}

bool CHttpWork::DownLoadFile(const std::string& url, const std::string& filePath,
                             unsigned int timeout, bool checkMd5, bool useSrvDomain, bool useCert) {
  return NIVEX_NO_THROW(kFailWithException, "DownLoadFile", false, [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, useCert, checkMd5, filePath);
    CDownloadCall streamed(request, EDownloadKind::kFileStreamed);
    return DownLoadFileWithErrCode(request);
  });
}

bool CHttpWork::DownLoadFileWithErrCode(const std::string& url, const std::string& filePath,
                                        int& httpCode, int& fileErrorCode1, int& fileErrorCode2,
                                        unsigned int timeout, bool checkMd5, bool useSrvDomain,
                                        bool useCert) {
  return NIVEX_NO_THROW(kFailWithException, "DownLoadFileWithErrCode", false, [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, useCert, checkMd5, filePath);
    CDownloadCall streamed(request, EDownloadKind::kFileStreamed);
    const bool ok = DownLoadFileWithErrCode(request);
    // Written whatever the result; both error integers carry the file's error code.
    httpCode = request.nHttpCode;
    fileErrorCode1 = request.nFileErrorCode;
    fileErrorCode2 = request.nFileErrorCode;
    return ok;
  });
}

bool CHttpWork::DownLoadFileWithHeader(const std::string& url, const std::string& filePath,
                                       const std::vector<std::string>& headers,
                                       unsigned int timeout, bool checkMd5, bool useSrvDomain) {
  return NIVEX_NO_THROW(kFailWithException, "DownLoadFileWithHeader", false, [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, true, checkMd5, filePath);
    request.vecHeaders = headers;
    CDownloadCall streamed(request, EDownloadKind::kFileStreamed);
    return DownLoadFileWithErrCode(request);
  });
}

bool CHttpWork::DownLoadRangeFile(const std::string& url, const std::string& filePath,
                                  unsigned int timeout, bool checkMd5, bool useSrvDomain) {
  return NIVEX_NO_THROW(kFailWithException, "DownLoadRangeFile", false, [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, true, checkMd5, filePath);
    return DownLoadRangeFile(request);
  });
}
