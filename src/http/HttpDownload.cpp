// CHttpWork: downloads into local files, and the verification of downloads against their
// ".md5" companion file.
//
// Two kinds of file download:
// - through memory (DownLoadFileWithErrCode and the argument forms built on it): the whole
//   answer arrives in strResponse, each server's content is verified in its own attempt of the
//   failover, and only then is the target replaced, atomically;
// - straight into the file (DownLoadRangeFile, DownloadFileWithResumable,
//   DownLoadFileWithMaxSpeed): the engine writes the file and the finished file is verified
//   once. When verification is asked, the ranged and the speed-limited download let the engine
//   write a staging file beside the target and rename it over the target only once its MD5
//   matched, so a failed verification never costs the caller an existing good file. The
//   resumable download writes the target itself: its partial file is what it continues from.
//
// Everything runs on the calling thread; the record belongs to the caller.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "HttpStagedWrite.h"
#include "HttpWork.h"
#include "HttpWorkLog.h"
#include "vek/AlgorithmUtil.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/OSInfo.h"
#include "vek/StringUtil.h"
#include "vek/ToolUtil.h"

namespace {

using nivex::Guarded;

const char kMd5Suffix[] = ".md5";
const unsigned int kMd5RequestTimeoutMs = 10000;
const size_t kCheckMd5SliceBytes = 51200;
const size_t kResumableMd5SliceBytes = 102400;
const int kSlicesPerRead = 10;

// The directory of the target exists afterwards, or dir names the one that could not be made.
bool MakeTargetDir(const std::string& filePath, std::string& dir) {
  dir = vek::CToolUtil::GetFileDirPath(filePath);
  return vek::CDirUtil::IsDir(dir) || vek::CDirUtil::MakeDirPath(dir);
}

// The companion request of a record: a copy with the ".md5" URL, its own time limit, no MD5
// check and no cache proxy. The answer body is not copied (it may be the whole download).
HttpRequestInfo MakeCompanionRequest(HttpRequestInfo& request) {
  std::string body;
  body.swap(request.strResponse);
  try {
    HttpRequestInfo companion(request);
    request.strResponse.swap(body);
    companion.bCheckMd5 = false;
    companion.nTimeout = kMd5RequestTimeoutMs;
    companion.strUrl = request.strUrl + kMd5Suffix;
    companion.strResponse.clear();
    companion.bUseCacheProxy = false;
    return companion;
  } catch (...) {
    request.strResponse.swap(body);
    throw;
  }
}

// A staging file for a direct-to-file download under verification. Begin() makes a unique file
// beside the target and points the record at it; Commit() renames it over the target; anything
// else (failure, exception) removes it. Either way the record gets its target path back.
class CStagedTarget {
 public:
  explicit CStagedTarget(HttpRequestInfo& request)
      : m_request(request), m_strTarget(request.strFilePath) {}
  ~CStagedTarget() { Abandon(); }
  CStagedTarget(const CStagedTarget&) = delete;
  CStagedTarget& operator=(const CStagedTarget&) = delete;

  bool Begin() {
    std::string pattern = m_strTarget + ".nivexdl-XXXXXX";
    const int fd = mkstemp(&pattern[0]);
    if (fd < 0) {
      const int code = errno;
      m_request.nFileErrorCode = code;
      HTTP_LOG(vek::VEK_LOG_ERROR, "create staging file for %s fail, error code is %d",
               m_strTarget.c_str(), code);
      return false;
    }
    close(fd);
    m_strStaging = pattern;
    m_request.strFilePath = m_strStaging;
    return true;
  }

  // The record looks at the staging file until then (the verification reads it).
  bool Commit() {
    if (m_strStaging.empty()) {
      return true;
    }
    m_request.strFilePath = m_strTarget;
    if (std::rename(m_strStaging.c_str(), m_strTarget.c_str()) != 0) {
      const int code = errno;
      m_request.nFileErrorCode = code;
      HTTP_LOG(vek::VEK_LOG_ERROR, "rename %s to %s fail, error code is %d",
               m_strStaging.c_str(), m_strTarget.c_str(), code);
      return false;  // the destructor removes the staging file
    }
    m_strStaging.clear();
    return true;
  }

  void Abandon() {
    m_request.strFilePath = m_strTarget;
    if (!m_strStaging.empty()) {
      std::remove(m_strStaging.c_str());
      m_strStaging.clear();
    }
  }

 private:
  HttpRequestInfo& m_request;
  const std::string m_strTarget;
  std::string m_strStaging;
};

// The log lines of one direct-to-file operation that verifies once after the transfer.
struct DirectDownloadTexts {
  vek::VekLogLevel eRefusalLevel;  // level of the refusals and of the transfer failure
  const char* argsEmpty;
  const char* makeDirFail;         // followed by the directory
  const char* startPrefix;         // followed by the URL without scheme; null: no start line
  const char* transferFail;
  const char* successPrefix;       // followed by the file path when bSuccessWithPath
  bool bSuccessWithPath;
};

// Shared by the ranged and the speed-limited download: the same steps with their own texts.
bool DirectDownloadVerified(CHttpWork& work, HttpRequestInfo& request,
                                   bool (*transferStep)(vek::HttpUtilInfo&),
                                   const DirectDownloadTexts& texts) {
  if (request.strUrl.empty() || request.strFilePath.empty()) {
    HTTP_LOG(texts.eRefusalLevel, "%s", texts.argsEmpty);
    return false;
  }
  std::string dir;
  if (!MakeTargetDir(request.strFilePath, dir)) {
    HTTP_LOG(texts.eRefusalLevel, "%s%s", texts.makeDirFail, dir.c_str());
    return false;
  }
  if (texts.startPrefix != nullptr) {
    const std::string shown = work.RemoveProtocol(request.strUrl);
    HTTP_LOG(vek::VEK_LOG_INFO, "%s%s", texts.startPrefix, shown.c_str());
  }

  const bool verify = request.bCheckMd5;
  CStagedTarget staged(request);
  if (verify && !staged.Begin()) {
    return false;
  }
  request.bCheckMd5 = false;
  request.httpRequestCallback = transferStep;
  if (!work.HttpGetRequestWithoutCallback(request)) {
    staged.Abandon();
    HTTP_LOG(texts.eRefusalLevel, "%s", texts.transferFail);
    return false;  // bCheckMd5 stays false
  }
  request.bCheckMd5 = verify;

  if (verify) {
    const bool matched = work.HttpCheckRemoteMd5(request, true);
    if (!matched) {
      staged.Abandon();
      HTTP_LOG(vek::VEK_LOG_WARN, "CheckDownLoadFileMd5 Fail %s", request.strFilePath.c_str());
      return false;
    }
    if (!staged.Commit()) {
      return false;
    }
  }
  if (texts.bSuccessWithPath) {
    HTTP_LOG(vek::VEK_LOG_INFO, "%s%s", texts.successPrefix, request.strFilePath.c_str());
  } else {
    HTTP_LOG(vek::VEK_LOG_INFO, "%s", texts.successPrefix);
  }
  return true;
}

}  // namespace

bool CHttpWork::DownLoadFileWithErrCode(HttpRequestInfo& request) {
  return Guarded("DownLoadFileWithErrCode", [&] {
    if (request.strUrl.empty() || request.strFilePath.empty()) {
      HTTP_LOG(vek::VEK_LOG_ERROR, "DownLoadFile Args Empty");
      return false;
    }
    // Each server's content is verified inside its own attempt when bCheckMd5 is set, so what
    // comes back here is complete and, when asked, verified. While an attempt verifies, the
    // staged write puts its content into a file beside the target (only verified content is
    // ever renamed over it); without a check there is nothing to overlap with.
    std::unique_ptr<CStagedFileWrite> staged;
    if (request.bCheckMd5) {
      staged.reset(new CStagedFileWrite(request, request.strFilePath));
    }
    if (!DownLoadBuffer(request)) {
      HTTP_LOG(vek::VEK_LOG_ERROR, "downLoad file fail");
      return false;
    }
    std::string dir;
    if (!MakeTargetDir(request.strFilePath, dir)) {
      HTTP_LOG(vek::VEK_LOG_ERROR, "MakeDirPath Fail %s", dir.c_str());
      return false;
    }
    // Whatever the staged write could not do, the ordinary write does, with its own lines.
    if ((staged && staged->Commit(request.strResponse)) ||
        vek::CFileUtil::WriteNewFile(request.strFilePath, request.strResponse, false)) {
      HTTP_LOG(vek::VEK_LOG_INFO, "DownLoadFile ok %s", request.strFilePath.c_str());
      return true;
    }
    request.nFileErrorCode = vek::CToolUtil::GetLastErrorCode();
    HTTP_LOG(vek::VEK_LOG_ERROR, "WriteNewFile %s fail, error code is %d",
             request.strFilePath.c_str(), request.nFileErrorCode);
    return false;
  });
}

bool CHttpWork::DownLoadRangeFile(HttpRequestInfo& request) {
  static const DirectDownloadTexts texts = {vek::VEK_LOG_WARN,
                                           "DownLoadRangeFile Args Empty",
                                           "MakeDirPath Fail ",
                                           nullptr,
                                           "download range file fail",
                                           "download range file success",
                                           false};
  return Guarded("DownLoadRangeFile", [&] {
    return DirectDownloadVerified(*this, request, &CHttpWork::HttpRequestCallbackForGetRangeFile,
                                  texts);
  });
}

bool CHttpWork::DownLoadFileWithMaxSpeed(HttpRequestInfo& request) {
  static const DirectDownloadTexts texts = {
      vek::VEK_LOG_ERROR,
      "DownLoadFileWithMaxSpeed Args Empty",
      "DownLoadFileWithMaxSpeed, MakeDirPath Fail ",
      "start DownLoadFileWithMaxSpeed ",
      "DownLoadFileWithMaxSpeed, downLoad file fail",
      "DownLoadFileWithMaxSpeed, DownLoadFile ok ",
      true};
  return Guarded("DownLoadFileWithMaxSpeed", [&] {
    return DirectDownloadVerified(*this, request,
                                  &CHttpWork::HttpRequestCallbackForMaxSpeedDownload, texts);
  });
}

bool CHttpWork::DownloadFileWithResumable(HttpRequestInfo& request) {
  return Guarded("DownloadFileWithResumable", [&] {
    if (request.strUrl.empty() || request.strFilePath.empty()) {
      HTTP_LOG(vek::VEK_LOG_WARN, "DownloadFileWithResumable Args Empty");
      return false;
    }
    std::string dir;
    if (!MakeTargetDir(request.strFilePath, dir)) {
      HTTP_LOG(vek::VEK_LOG_WARN, "MakeDirPath Fail %s", dir.c_str());
      return false;
    }
    const bool verify = request.bCheckMd5;
    request.bCheckMd5 = false;
    request.httpRequestCallback = &CHttpWork::HttpRequestCallbackForResumableDownload;
    if (!HttpGetRequestWithoutCallback(request)) {
      // The partial file stays: the next call continues from it.
      HTTP_LOG(vek::VEK_LOG_WARN, "resumable download file fail");
      return false;
    }
    request.bCheckMd5 = verify;
    if (!verify) {
      HTTP_LOG(vek::VEK_LOG_INFO, "resumable download file success");
      return true;
    }

    // Its own check: the companion is fetched even for a record verified before, and the
    // file is digested by larger slices.
    HttpRequestInfo companion = MakeCompanionRequest(request);
    if (!DownLoadBuffer(companion)) {
      HTTP_LOG(vek::VEK_LOG_WARN, "download md5 file fail for %s", companion.strUrl.c_str());
      return false;  // the file stays on disk
    }
    const std::string expect = vek::CStringUtil::stringTrimmed(companion.strResponse);
    const std::string actual = vek::CAlgorithmUtil::toHex(vek::CAlgorithmUtil::GetFileMD5BySlice_s(
        request.strFilePath, kResumableMd5SliceBytes, kSlicesPerRead));
    if (!actual.empty() && vek::CStringUtil::stringEqual(expect, actual, false)) {
      HTTP_LOG(vek::VEK_LOG_INFO, "resumable download file success");
      return true;
    }
    HTTP_LOG(vek::VEK_LOG_WARN, "verify md5 fail, expect md5 is %s, response buffer md5 is %s",
             expect.c_str(), actual.c_str());
    // Continuing a file whose content is wrong would never give the right one.
    vek::CFileUtil::RemoveFile(request.strFilePath);
    return false;
  });
}

bool CHttpWork::DownLoadFile(const std::string& url, const std::string& filePath,
                             unsigned int timeout, bool checkMd5, bool useSrvDomain,
                             bool useCert) {
  return Guarded("DownLoadFile", [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, useCert, checkMd5, filePath);
    return DownLoadFileWithErrCode(request);
  });
}

bool CHttpWork::DownLoadFileWithErrCode(const std::string& url, const std::string& filePath,
                                        int& httpCode, int& fileErrorCode1, int& fileErrorCode2,
                                        unsigned int timeout, bool checkMd5, bool useSrvDomain,
                                        bool useCert) {
  return Guarded("DownLoadFileWithErrCode", [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, useCert, checkMd5, filePath);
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
  return Guarded("DownLoadFileWithHeader", [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, true, checkMd5, filePath);
    request.vecHeaders = headers;
    return DownLoadFileWithErrCode(request);
  });
}

bool CHttpWork::DownLoadRangeFile(const std::string& url, const std::string& filePath,
                                  unsigned int timeout, bool checkMd5, bool useSrvDomain) {
  return Guarded("DownLoadRangeFile", [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, true, checkMd5, filePath);
    return DownLoadRangeFile(request);
  });
}

bool CHttpWork::HttpCheckRemoteMd5(HttpRequestInfo& request, bool isFile) {
  if (request.bMd5Verified) {
    return true;
  }
  // Built from the URL the transfer used, so it names the server (and scheme) that delivered;
  // its own failover may still fetch it from the remembered server first.
  HttpRequestInfo companion = MakeCompanionRequest(request);
  if (!DownLoadBuffer(companion)) {
    HTTP_LOG(vek::VEK_LOG_WARN, "download md5 file fail for %s", companion.strUrl.c_str());
    return false;
  }
  return CheckMd5(request, vek::CStringUtil::stringTrimmed(companion.strResponse), isFile);
}

bool CHttpWork::CheckMd5(HttpRequestInfo& request, std::string expectMd5, bool isFile) {
  if (request.bLimitCpu) {
    vek::CSleepUtil::SleepToLimitCpu();
  }
  std::string digest;
  if (isFile) {
    if (request.strFilePath.empty()) {
      HTTP_LOG(vek::VEK_LOG_WARN, "check fila md5 fail, file path is empty");
      return false;
    }
    digest = vek::CAlgorithmUtil::GetFileMD5BySlice_s(request.strFilePath, kCheckMd5SliceBytes,
                                                      kSlicesPerRead);
  } else {
    digest = vek::CAlgorithmUtil::GetBufferMD5(request.strResponse);
  }
  if (digest.empty()) {
    HTTP_LOG(vek::VEK_LOG_WARN, "verify md5 fail, get md5 fail");
    return false;
  }
  const std::string hex = vek::CAlgorithmUtil::toHex(digest);
  if (request.bLimitCpu) {
    vek::CSleepUtil::SleepToLimitCpu();
  }
  if (!hex.empty() && vek::CStringUtil::stringEqual(expectMd5, hex, false)) {
    request.bMd5Verified = true;
    request.strMd5 = hex;
    return true;
  }
  HTTP_LOG(vek::VEK_LOG_WARN, "verify md5 fail, expect md5 is %s, response buffer md5 is %s",
           expectMd5.c_str(), hex.c_str());
  return false;
}
