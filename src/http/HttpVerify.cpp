// CHttpWork: verification of downloaded content against its ".md5" companion.
//
// The companion comes from the URL that delivered the content (the server of the attempt, the
// cache proxy or the redirect URL) with ".md5" appended: one request with the attempt's own
// proxy, certificate and header lines, its own time limit, at most kMaxCompanionBytes, no
// failover and no change of the remembered servers. So one server with a wrong companion fails
// only its own attempt. The content's digest was computed by the engine while the bytes arrived
// (for files, over the staged content); a companion that is empty or blank never matches.
#include <cerrno>
#include <string>

#include "common/NivexFileNames.h"
#include "http/DownloadCall.h"
#include "http/HttpUrl.h"
#include "http/HttpWork.h"
#include "vek/AlgorithmUtil.h"
#include "vek/HttpUtil.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/StringUtil.h"
#include "vek/ToolUtil.h"

namespace {

constexpr char kLogSource[] = "HttpWork";
const unsigned int kMd5RequestTimeoutMs = 10000;
// A companion holds 32 hexadecimal digits and perhaps a file name; more is not a companion.
const uint64_t kMaxCompanionBytes = 4096;
const size_t kCheckMd5SliceBytes = 51200;
const int kSlicesPerRead = 10;

}  // namespace

bool CHttpWork::HttpCheckRemoteMd5(HttpRequestInfo& request, bool isFile) {
  vek::HttpUtilInfo companion;
  companion.nConnectTimeout = request.nConnectTimeout;
  companion.nTimeout = kMd5RequestTimeoutMs;
  companion.nPort = request.nPort;
  companion.strUrl = nivex::filenames::Md5CompanionUrl(request.strUrl);
  companion.strCertPath = request.strCertPath;
  companion.strProxy = request.strProxy;
  companion.vecHeaders = request.vecHeaders;
  vek::HttpTransferOptions options;
  options.nMaxBodyBytes = kMaxCompanionBytes;
  vek::HttpTransferResult result;
  vek::CHttpUtil* engine = CSingleton<vek::CHttpUtil>::m_pInstance;
  if (engine == nullptr || !engine->Get(companion, options, result)) {
    VEK_LOG(vek::VEK_LOG_WARN, "download md5 file fail for %s",
            nivex::LoggedUrl(companion.strUrl).c_str());
    return false;
  }
  if (CheckMd5(request, vek::CStringUtil::stringTrimmed(companion.strResponse), isFile)) {
    return true;
  }
  // Content that the server itself says is not its file: none of it may count. (A companion
  // that could not be fetched says nothing about the content, which then stays.)
  nivex::CDownloadCall* call = nivex::CDownloadCall::For(request);
  if (call != nullptr) {
    // The clean-up's own calls (removing a file that may be gone) do not change why the
    // attempt failed.
    const int error = vek::CToolUtil::GetLastErrorCode();
    call->Reject(false);
    vek::CToolUtil::SetLastErrorCode(error);
  }
  return false;
}

bool CHttpWork::CheckMd5(HttpRequestInfo& request, std::string expectMd5, bool isFile) {
  if (request.bLimitCpu) {
    vek::CSleepUtil::SleepToLimitCpu();
  }
  nivex::CDownloadCall* call = nivex::CDownloadCall::For(request);
  std::string hex;
  if (call != nullptr && call->Digests()) {
    // Digested while it arrived; a transfer that could not digest gave no digest.
    hex = call->Result().strMd5;
  } else if (isFile) {
    if (request.strFilePath.empty()) {
      VEK_LOG(vek::VEK_LOG_WARN, "check fila md5 fail, file path is empty");
      return false;
    }
    hex = vek::CAlgorithmUtil::toHex(vek::CAlgorithmUtil::GetFileMD5BySlice_s(
        request.strFilePath, kCheckMd5SliceBytes, kSlicesPerRead));
  } else {
    hex = vek::CAlgorithmUtil::toHex(vek::CAlgorithmUtil::GetBufferMD5(request.strResponse));
  }
  if (hex.empty()) {
    VEK_LOG(vek::VEK_LOG_WARN, "verify md5 fail, get md5 fail");
    return false;
  }
  if (request.bLimitCpu) {
    vek::CSleepUtil::SleepToLimitCpu();
  }
  if (!expectMd5.empty() && vek::CStringUtil::stringEqual(expectMd5, hex, false)) {
    request.bMd5Verified = true;
    request.strMd5 = hex;
    return true;
  }
  VEK_LOG(vek::VEK_LOG_WARN, "verify md5 fail, expect md5 is %s, response buffer md5 is %s",
          expectMd5.c_str(), hex.c_str());
  // A value of its own, none of the engine's: the caller tells a content that failed its
  // companion from a transfer that failed.
  vek::CToolUtil::SetLastErrorCode(EBADMSG);
  return false;
}
