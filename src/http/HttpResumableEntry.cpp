// The exported entry to CHttpWork's resumable download, for callers that hold only the public
// headers (IHttpInterface cannot grow without breaking the order of its table).
#include "http/HttpWork.h"

NIVEX_API bool DownloadFileWithResumable(HttpRequestInfo& request) {
  // GetHttpInstance() hands out the interface part of the one CHttpWork.
  CHttpWork* work = static_cast<CHttpWork*>(GetHttpInstance());
  return work != nullptr && work->DownloadFileWithResumable(request);
}
