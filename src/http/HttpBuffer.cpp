// CHttpWork: buffer GETs, buffer POSTs and file uploads.
//
// The record forms only choose the transfer step and hand the record to the request path (the
// GET through the route selection, the POSTs straight to the POST failover). The argument forms
// build a record, call the record form through the virtual table and copy the answer out only
// on success, so a failed call leaves the caller's out-string as it was.
#include <string>
#include <utility>
#include <vector>

#include "common/NoThrow.h"
#include "http/DownloadCall.h"
#include "http/HttpUrl.h"
#include "http/HttpWork.h"

namespace {
constexpr char kLogSource[] = "HttpWork";
}  // namespace

bool CHttpWork::DownLoadBuffer(HttpRequestInfo& request) {
  return NIVEX_NO_THROW(kFailWithException, "DownLoadBuffer", false, [&] {
    VEK_LOG(vek::VEK_LOG_INFO, "start DownLoadBuffer %s", nivex::ShownUrl(request.strUrl).c_str());
    // No argument check here: an empty URL fails in every attempt. Inside a file download this
    // joins that download's call.
    nivex::CDownloadCall call(request, nivex::EDownloadKind::kBuffer);
    request.httpRequestCallback = &CHttpWork::HttpRequestCallbackForGet;
    return HttpGetRequestWithoutCallback(request);
  });
}

bool CHttpWork::PostBuffer(HttpRequestInfo& request) {
  return NIVEX_NO_THROW(kFailWithException, "PostBuffer", false, [&] {
    return PostBufferBy(request, &CHttpWork::HttpRequestCallbackForPost);
  });
}

bool CHttpWork::PostBufferBy(HttpRequestInfo& request, bool (*step)(vek::HttpUtilInfo&)) {
  VEK_LOG(vek::VEK_LOG_INFO, "start post buffer %s", nivex::ShownUrl(request.strUrl).c_str());
  if (request.strPostData.empty()) {
    VEK_LOG(vek::VEK_LOG_WARN, "post buffer is empty");
    return false;
  }
  request.strCallerUrl = request.strUrl;
  request.httpRequestCallback = step;
  return HttpPostRequestWithCachedDomain(request);
}

bool CHttpWork::UploadFileByPost(HttpRequestInfo& request) {
  return NIVEX_NO_THROW(kFailWithException, "UploadFileByPost", false, [&] {
    VEK_LOG(vek::VEK_LOG_INFO, "start upload file to %s", nivex::ShownUrl(request.strUrl).c_str());
    // Whether the file exists is the engine's to find out.
    if (request.strFilePath.empty()) {
      VEK_LOG(vek::VEK_LOG_WARN, "post file path is empty");
      return false;
    }
    request.strCallerUrl = request.strUrl;
    request.httpRequestCallback = &CHttpWork::HttpRequestCallbackForPostFile;
    return HttpPostRequestWithCachedDomain(request);
  });
}

bool CHttpWork::DownLoadBuffer(const std::string& url, std::string& out, unsigned int timeout,
                               bool checkMd5, bool useSrvDomain, bool useCert) {
  return NIVEX_NO_THROW(kFailWithException, "DownLoadBuffer", false, [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, useCert, checkMd5, std::string());
    if (!DownLoadBuffer(request)) {
      return false;
    }
    out = std::move(request.strResponse);
    return true;
  });
}

bool CHttpWork::PostBuffer(const std::string& url, const std::string& body, std::string& out,
                           unsigned int timeout, bool useSrvDomain, bool useCert) {
  return NIVEX_NO_THROW(kFailWithException, "PostBuffer", false, [&] {
    return PostBufferWithHeader(url, body, std::vector<std::string>(), out, timeout, useSrvDomain,
                                useCert);
  });
}

bool CHttpWork::PostBufferWithHeader(const std::string& url, const std::string& body,
                                     const std::vector<std::string>& headers, std::string& out,
                                     unsigned int timeout, bool useSrvDomain, bool useCert) {
  return NIVEX_NO_THROW(kFailWithException, "PostBufferWithHeader", false, [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, useCert, false, std::string());
    request.strPostData = body;
    request.vecHeaders = headers;
    if (!PostBuffer(request)) {
      return false;
    }
    out = std::move(request.strResponse);
    return true;
  });
}

bool CHttpWork::UploadFileByPost(const std::string& url, const std::string& filePath,
                                 const std::vector<std::string>& headers, std::string& out,
                                 unsigned int timeout, bool useSrvDomain, bool useCert) {
  return NIVEX_NO_THROW(kFailWithException, "UploadFileByPost", false, [&] {
    HttpRequestInfo request(url, timeout, useSrvDomain, useCert, false, filePath);
    request.vecHeaders = headers;
    if (!UploadFileByPost(request)) {
      return false;
    }
    out = std::move(request.strResponse);
    return true;
  });
}
