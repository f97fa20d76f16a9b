// Each file download operation of IHttpInterface, and what it leaves in its record.
//
//   download_kinds ROOT URL DIR
//
// Downloads URL (served with its ".md5" companion) into DIR once per operation. They differ in
// where the bytes go while they arrive: into memory, then into the file (DownLoadFile and its
// relatives), or by ranges (DownLoadRangeFile) or at a limited speed (DownLoadFileWithMaxSpeed)
// into a staging file beside the target. Every one replaces its target only with verified
// content. The resumable download has an example of its own (resume_download.cpp).
#include <cstdio>
#include <filesystem>
#include <string>

#include "nivexCommon.h"

namespace {

int g_failed = 0;

// httpCode -1: the operation does not hand it out.
void Show(const char* operation, bool ok, int httpCode, const HttpRequestInfo* record,
          const std::string& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  std::printf("%-25s %s %ju bytes", operation, ok ? "ok    " : "failed",
              error ? 0 : static_cast<uintmax_t>(size));
  if (httpCode >= 0) std::printf(", HTTP %d", httpCode);
  if (record != nullptr) {
    std::printf(", curl code %d, MD5 %s", record->nCurlCode,
                record->bMd5Verified ? record->strMd5.c_str() : "not verified");
  }
  std::printf("\n");
  if (!ok) ++g_failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT URL DIR\n", argv[0]);
    return 2;
  }
  const std::string url = argv[2], dir = argv[3];
  vek::InitNivexCommon(argv[1]);
  std::string host, path;
  ParseUrl(url, host, path);
  CGlobalDomainConfig::GetInstance()->SetHttpSrvDomain({host}, SET_DOMAIN_REPLACE);
  CGlobalDomainConfig::GetInstance()->DisableDefaultDomain();
  IHttpInterface* http = GetHttpInstance();
  http->SetHttpsConf(false);

  // Argument forms: flags in the order MD5 check, server list, certificate.
  std::string file = dir + "/DownLoadFile.bin";
  Show("DownLoadFile", http->DownLoadFile(url, file, 30000, true, true, true), -1, nullptr, file);
  int httpCode = 0, fileError = 0, sameFileError = 0;
  file = dir + "/DownLoadFileWithErrCode.bin";
  bool ok = http->DownLoadFileWithErrCode(url, file, httpCode, fileError, sameFileError, 30000,
                                          true, true, true);
  Show("DownLoadFileWithErrCode", ok, httpCode, nullptr, file);
  file = dir + "/DownLoadFileWithHeader.bin";
  ok = http->DownLoadFileWithHeader(url, file, {"X-Example: kinds"}, 30000, true, true);
  Show("DownLoadFileWithHeader", ok, -1, nullptr, file);

  // Record forms: the constructor's flags come in the order server list, certificate, MD5.
  HttpRequestInfo record(url, 30000, true, true, true, dir + "/record.bin");
  ok = http->DownLoadFileWithErrCode(record);
  Show("DownLoadFileWithErrCode", ok, record.nHttpCode, &record, record.strFilePath);
  HttpRequestInfo ranged(url, 60000, true, true, true, dir + "/DownLoadRangeFile.bin");
  ok = http->DownLoadRangeFile(ranged);
  Show("DownLoadRangeFile", ok, ranged.nHttpCode, &ranged, ranged.strFilePath);
  vek::CHttpUtil::SetMaxSpeed(8 * 1024 * 1024);  // bytes per second, for the whole process
  HttpRequestInfo paced(url, 60000, true, true, true, dir + "/DownLoadFileWithMaxSpeed.bin");
  ok = http->DownLoadFileWithMaxSpeed(paced);
  Show("DownLoadFileWithMaxSpeed", ok, paced.nHttpCode, &paced, paced.strFilePath);

  vek::UninitNivexCommon();
  return g_failed == 0 ? 0 : 1;
}
