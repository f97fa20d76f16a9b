// Transfers through memory: a verified GET, a POST of a body and the upload of a file.
//
//   buffers ROOT URL POST_URL UPLOAD_FILE
//
// DownLoadBuffer fetches URL into the record's strResponse (verified against URL.md5).
// PostBuffer sends a body to POST_URL and UploadFileByPost sends UPLOAD_FILE there as the
// multipart/form-data part "file"; their answers also arrive in strResponse. POSTs are never
// checked against a ".md5" companion.
#include <cstdio>
#include <string>

#include "nivexCommon.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ROOT URL POST_URL UPLOAD_FILE\n", argv[0]);
    return 2;
  }
  vek::InitNivexCommon(argv[1]);
  std::string host, path;
  ParseUrl(argv[2], host, path);
  CGlobalDomainConfig::GetInstance()->SetHttpSrvDomain({host}, SET_DOMAIN_REPLACE);
  CGlobalDomainConfig::GetInstance()->DisableDefaultDomain();
  IHttpInterface* http = GetHttpInstance();
  http->SetHttpsConf(false);

  // Flags of the constructor: server list, certificate, MD5 check; no file for a buffer.
  HttpRequestInfo get(argv[2], 30000, true, true, true, "");
  bool ok = http->DownLoadBuffer(get);
  std::printf("DownLoadBuffer: %s, HTTP %d, %zu bytes, MD5 %s\n", ok ? "ok" : "failed",
              get.nHttpCode, get.strResponse.size(),
              get.bMd5Verified ? "verified" : "not verified");

  HttpRequestInfo post(argv[3], 30000, true, true, false, "");
  post.strPostData = "{\"event\":\"example\"}";  // sent byte for byte
  post.vecHeaders.push_back("Content-Type: application/json");
  const bool posted = http->PostBuffer(post);
  std::printf("PostBuffer: %s, HTTP %d, answer: %s\n", posted ? "ok" : "failed", post.nHttpCode,
              post.strResponse.c_str());

  // strFilePath is the file to send.
  HttpRequestInfo upload(argv[3], 30000, true, true, false, argv[4]);
  const bool uploaded = http->UploadFileByPost(upload);
  std::printf("UploadFileByPost: %s, HTTP %d, answer: %s\n", uploaded ? "ok" : "failed",
              upload.nHttpCode, upload.strResponse.c_str());

  vek::UninitNivexCommon();
  return ok && posted && uploaded ? 0 : 1;
}
