// nivexctl download: file downloads over the server list, with the failover, the MD5 check
// and the remembered server made visible.
#include <sys/stat.h>

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "IHttpInterface.h"
#include "InterruptWatcher.h"
#include "ProgressLine.h"
#include "StagingFile.h"
#include "TransferOptions.h"
#include "vek/AlgorithmUtil.h"

namespace nivexctl {

namespace {

enum EDownloadMode { MODE_MEMORY, MODE_RANGE, MODE_RESUME, MODE_MAX_SPEED };

const char* ModeName(EDownloadMode mode) {
  switch (mode) {
    case MODE_RANGE: return "range";
    case MODE_RESUME: return "resume";
    case MODE_MAX_SPEED: return "max-speed";
    default: return "memory";
  }
}

EDownloadMode ParseMode(const std::string& text) {
  for (EDownloadMode mode : {MODE_MEMORY, MODE_RANGE, MODE_RESUME, MODE_MAX_SPEED}) {
    if (text == ModeName(mode)) return mode;
  }
  throw CUsageError("--mode must be memory, range, resume or max-speed, not '" + text + "'");
}

// One server that did not deliver, as the library reported it through the stage callback.
struct FailedAttempt {
  std::string strServer;
  std::string strUrl;
  int nHttpCode = -1;
  int nCurlCode = -1;
  bool bCompanion = false;  // the attempt fetched the ".md5" companion file
  std::string strReason;
};

struct DownloadContext {
  std::string strCallerUrl;
  bool bCheckMd5 = true;
  bool bPrint = false;
  CProgressLine* pLine = nullptr;
  std::vector<FailedAttempt> vecFailed;
};

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string DescribeFailure(const HttpRequestInfo& request, bool companion, bool checkMd5) {
  std::ostringstream reason;
  bool answered = request.nHttpCode >= 200 && request.nHttpCode < 300 && request.nCurlCode == 0;
  if (request.nHttpCode >= 300 || (request.nHttpCode > 0 && request.nHttpCode < 200)) {
    reason << "answered HTTP " << request.nHttpCode;
  } else if (request.nCurlCode > 0 && request.nHttpCode <= 0) {
    reason << "no answer (curl code " << request.nCurlCode << ")";
  } else if (answered && !companion && checkMd5) {
    // The transfer itself went well, so the verification refused the content.
    reason << "content does not match its .md5 companion";
  } else {
    reason << "transfer failed (HTTP " << request.nHttpCode << ", curl code " << request.nCurlCode
           << ")";
  }
  return reason.str();
}

// Called by the library on the requesting thread after each failed attempt on a server.
void OnFailedAttempt(uintptr_t context, std::string& domain, HttpRequestInfo& request) {
  auto* download = reinterpret_cast<DownloadContext*>(context);
  FailedAttempt attempt;
  attempt.strServer = domain;
  attempt.strUrl = request.strUrl;
  attempt.nHttpCode = request.nHttpCode;
  attempt.nCurlCode = request.nCurlCode;
  attempt.bCompanion = EndsWith(request.strUrl, ".md5") && !EndsWith(download->strCallerUrl, ".md5");
  attempt.strReason = DescribeFailure(request, attempt.bCompanion, download->bCheckMd5);
  if (download->bPrint && download->pLine != nullptr) {
    download->pLine->PrintLine(attempt.bCompanion
                                   ? "     .md5 companion from " + domain + " failed: " + attempt.strReason
                                   : "  x  " + domain + "  " + attempt.strReason);
  }
  download->vecFailed.push_back(attempt);
}

const char* RouteName(uint32_t route, bool useSrvDomain) {
  switch (route) {
    case 1: return "redirect URL";
    case 2: return "cache proxy";
    default: return useSrvDomain ? "server list" : "the URL's own host";
  }
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

struct DownloadJob {
  std::string strUrl;
  std::string strFile;
};

struct DownloadSettings {
  EDownloadMode eMode = MODE_MEMORY;
  TransferOptions options;
  bool bCacheProxy = false;
};

// Runs one download; prints its story (or its JSON line) and returns true on success.
bool RunOneDownload(IHttpInterface* http, const DownloadJob& job, const DownloadSettings& settings,
                    const CToolContext& context, CStagingFile& staging) {
  bool human = !context.bJson;
  std::string reason;
  DownloadContext download;
  download.strCallerUrl = job.strUrl;
  download.bCheckMd5 = settings.options.bCheckMd5;
  download.bPrint = human;

  std::string remembered = settings.options.bUseSrvDomain ? http->GetCachedGetDomain() : "";
  if (human) {
    std::cout << "Downloading " << job.strUrl << "\n  into " << job.strFile << " (mode "
              << ModeName(settings.eMode) << ", MD5 check "
              << (settings.options.bCheckMd5 ? "on" : "off") << ", server list "
              << (settings.options.bUseSrvDomain ? "on" : "off") << ")\n";
    if (!remembered.empty()) {
      std::cout << "  remembered server from the previous download, tried first: " << remembered
                << "\n";
    }
    std::cout.flush();
  }

  bool prepared = staging.Prepare(reason);
  HttpRequestInfo request(job.strUrl, settings.options.nTimeoutMs, settings.options.bUseSrvDomain,
                          true, settings.options.bCheckMd5, staging.Path());
  request.vecHeaders = settings.options.vecHeaders;
  request.bUseCacheProxy = settings.bCacheProxy;
  HttpRequestStageInfo stage;
  stage.pContext = reinterpret_cast<uintptr_t>(&download);
  stage.pfnStageCallback = &OnFailedAttempt;
  request.pStageInfo = &stage;

  bool inMemory = settings.eMode == MODE_MEMORY;
  CProgressLine line(human && CProgressLine::StdoutIsTerminal(),
                     [&staging, inMemory]() -> int64_t {
                       return inMemory ? -1 : static_cast<int64_t>(staging.BytesOnDisk());
                     },
                     inMemory ? "receiving into memory" : "receiving");
  download.pLine = &line;

  auto started = std::chrono::steady_clock::now();
  bool ok = false;
  if (prepared) {
    line.Start();
    switch (settings.eMode) {
      case MODE_MEMORY: ok = http->DownLoadFileWithErrCode(request); break;
      case MODE_RANGE: ok = http->DownLoadRangeFile(request); break;
      case MODE_RESUME: ok = DownloadFileWithResumable(request); break;
      case MODE_MAX_SPEED: ok = http->DownLoadFileWithMaxSpeed(request); break;
    }
    line.Stop();
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::string md5;
  if (ok && settings.options.bCheckMd5) {
    // The resumable download verifies the file without handing out the digest.
    md5 = request.bMd5Verified && !request.strMd5.empty()
              ? request.strMd5
              : vek::CAlgorithmUtil::toHex(
                    vek::CAlgorithmUtil::GetFileMD5BySlice_s(staging.Path(), 102400, 10));
  }
  int64_t bytes = ok ? FileSize(staging.Path()) : -1;
  if (ok) {
    ok = staging.Commit(reason);
  } else {
    staging.Discard();
    if (reason.empty()) {
      if (request.nFileErrorCode > 0) {
        reason = "cannot write " + job.strFile + ": " + std::strerror(request.nFileErrorCode);
      } else {
        size_t tried = 0;
        for (const auto& attempt : download.vecFailed) tried += attempt.bCompanion ? 0 : 1;
        reason = settings.options.bUseSrvDomain
                     ? "no server delivered " +
                           std::string(settings.options.bCheckMd5 ? "a verified copy" : "the file") +
                           " (" + std::to_string(tried) + " failed attempts)"
                     : "the download failed (HTTP " + std::to_string(request.nHttpCode) +
                           ", curl code " + std::to_string(request.nCurlCode) + ")";
        std::string latest = context.pWarnings != nullptr ? context.pWarnings->Latest() : "";
        if (!latest.empty()) reason += "; library: " + latest;
      }
    }
  }

  std::string server = HostOfUrl(request.strUrl);
  if (context.bJson) {
    Json::Value out(Json::objectValue);
    out["url"] = job.strUrl;
    out["file"] = job.strFile;
    out["ok"] = ok;
    out["mode"] = ModeName(settings.eMode);
    out["md5_check"] = settings.options.bCheckMd5;
    out["server_list"] = settings.options.bUseSrvDomain;
    out["remembered_server"] = remembered;
    out["server"] = ok ? Json::Value(server) : Json::Value();
    out["delivered_url"] = ok ? Json::Value(request.strUrl) : Json::Value();
    out["route"] = RouteName(request.nRequestRoute, settings.options.bUseSrvDomain);
    out["route_code"] = request.nRequestRoute;
    out["md5"] = md5.empty() ? Json::Value() : Json::Value(md5);
    out["bytes"] = static_cast<Json::Int64>(ok ? bytes : -1);
    out["seconds"] = seconds;
    out["http_code"] = request.nHttpCode;
    out["curl_code"] = request.nCurlCode;
    Json::Value failed(Json::arrayValue);
    for (const auto& attempt : download.vecFailed) {
      Json::Value item(Json::objectValue);
      item["server"] = attempt.strServer;
      item["url"] = attempt.strUrl;
      item["http_code"] = attempt.nHttpCode;
      item["curl_code"] = attempt.nCurlCode;
      item["companion"] = attempt.bCompanion;
      item["reason"] = attempt.strReason;
      failed.append(item);
    }
    out["failed_attempts"] = failed;
    if (!ok) out["error"] = reason;
    PrintJsonLine(std::cout, out);
  } else if (ok) {
    char timing[32];
    std::snprintf(timing, sizeof(timing), "%.2f s", seconds);
    std::cout << "  ok " << server << " delivered " << CProgressLine::FormatBytes(bytes) << " in "
              << timing << "\n  route: "
              << RouteName(request.nRequestRoute, settings.options.bUseSrvDomain) << "\n";
    std::cout << "  MD5: " << (md5.empty() ? "not checked (--no-md5)" : md5 + " (verified)") << "\n";
    std::cout << "Saved " << job.strFile << "\n";
    std::cout.flush();
  }
  if (!ok) context.Fail(reason);
  return ok;
}

}  // namespace

int RunDownload(const CParsedArgs& args, CToolContext& context) {
  const auto& words = args.Positional();
  if (words.size() < 2) throw CUsageError("missing argument: download needs URL and FILE");
  if (words.size() % 2 != 0) throw CUsageError("URL '" + words.back() + "' has no FILE");
  DownloadSettings settings;
  settings.eMode = ParseMode(args.Get("mode", "memory"));
  settings.options = ReadTransferOptions(args);
  settings.bCacheProxy = args.Has("cache-proxy");
  std::vector<DownloadJob> jobs;
  for (size_t i = 0; i < words.size(); i += 2) {
    RequireHttpUrl(words[i]);
    if (words[i + 1].empty()) throw CUsageError("FILE must not be empty");
    jobs.push_back({words[i], words[i + 1]});
  }

  // Ctrl-C in the middle of a transfer: remove what the download left and leave at once; the
  // library's transfer cannot be cancelled from outside.
  const CStagingFile* current = nullptr;
  std::mutex currentLock;
  CInterruptWatcher watcher([&](int signal) {
    std::lock_guard<std::mutex> guard(currentLock);
    bool partial = current != nullptr && current->KeepsPartial();
    if (current != nullptr) current->Discard();
    std::cout << std::endl;
    std::cerr << "nivexctl: download: interrupted; "
              << (partial ? "the partial file is kept for the next run" : "nothing was written")
              << std::endl;
    CInterruptWatcher::DieBySignal(signal);
  });

  CLibrarySession session(context.strRoot);
  IHttpInterface* http = GetHttpInstance();
  for (const auto& job : jobs) {
    CStagingFile staging(job.strFile, settings.eMode == MODE_RESUME);
    {
      std::lock_guard<std::mutex> guard(currentLock);
      current = &staging;
    }
    bool ok = RunOneDownload(http, job, settings, context, staging);
    {
      std::lock_guard<std::mutex> guard(currentLock);
      current = nullptr;
    }
    if (!ok) return EXIT_STATUS_FAILED;
    if (!context.bJson && &job != &jobs.back()) std::cout << "\n";
  }
  return EXIT_STATUS_OK;
}

}  // namespace nivexctl
