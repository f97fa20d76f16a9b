// nivexctl download: file downloads over the server list, with the failover, the MD5 check
// and the remembered server made visible.
#include <unistd.h>

#include <json/json.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AttemptLog.h"
#include "Commands.h"
#include "DownloadTarget.h"
#include "IHttpInterface.h"
#include "InterruptWatcher.h"
#include "JournalStderr.h"
#include "ProgressLine.h"
#include "TransferOptions.h"
#include "common/NivexFileNames.h"
#include "vek/FileUtil.h"
#include "vek/HttpUtil.h"
#include "vek/MutexUtil.h"

namespace nivexctl {

namespace {

// MODE_MEMORY is the odd one out: the transfer is received in memory, while the other three write
// to the staging file as they go. RunOneDownload() derives its progress reading and its attempt
// log from that difference.
enum EDownloadMode { MODE_MEMORY, MODE_RANGE, MODE_RESUME, MODE_MAX_SPEED };

// These names serve both for output and, through ParseMode(), for the option, so the two cannot
// drift apart. A new mode without its own case would fall to the default and be called "memory".
const char* ModeName(EDownloadMode mode) {
  switch (mode) {
    case MODE_RANGE:
      return "range";
    case MODE_RESUME:
      return "resume";
    case MODE_MAX_SPEED:
      return "max-speed";
    default:
      return "memory";
  }
}

// Compares the text with the name of each mode in turn, so "resume" matches on the third round. A
// new mode has to be added to this list as well, or the option will not accept it.
EDownloadMode ParseMode(const std::string& text) {
  for (EDownloadMode mode : {MODE_MEMORY, MODE_RANGE, MODE_RESUME, MODE_MAX_SPEED}) {
    if (text == ModeName(mode)) return mode;
  }
  throw CUsageError("--mode must be memory, range, resume or max-speed, not '" + text + "'");
}

// useSrvDomain matters only when the route is neither 1 nor 2; it then tells whether the server
// came from the list or from the URL.
const char* RouteName(uint32_t route, bool useSrvDomain) {
  switch (route) {
    case 1:
      return "redirect URL";
    case 2:
      return "cache proxy";
    default:
      return useSrvDomain ? "server list" : "the URL's own host";
  }
}

// One URL and its target; "-" as strFile stands for standard output.
struct DownloadJob {
  std::string strUrl;
  std::string strFile;
};

// Read once from the command line and shared by all downloads of the run.
struct DownloadSettings {
  EDownloadMode eMode = MODE_MEMORY;
  TransferOptions options;
  bool bCacheProxy = false;
};

// The JSON object of one failed attempt.
Json::Value AttemptToJson(const FailedAttempt& attempt) {
  Json::Value item(Json::objectValue);
  item["server"] = attempt.strServer;
  item["url"] = ShownUrl(attempt.strUrl);
  item["http_code"] = attempt.nHttpCode;
  item["curl_code"] = attempt.nCurlCode;
  item["companion"] = attempt.bCompanion;
  item["kind"] = KindName(attempt.nKind);
  item["reason"] = attempt.strReason;
  return item;
}

// Why a download failed, in one line, with the kind of the failure in kind.
std::string FailureReason(const DownloadJob& job, const DownloadSettings& settings,
                          const HttpRequestInfo& request, const CAttemptLog& attempts,
                          const std::string& globalCfgDir, const CWarningCapture* warnings,
                          int& kind) {
  // Receives the reason that belongs to the request's final result, as opposed to the failed
  // attempts recorded on the way.
  std::string own;
  kind = attempts.FailureKind(request, own);
  if (request.nFileErrorCode > 0) {
    // The library refused or failed the file itself; its own line says why.
    kind = EXIT_STATUS_LOCAL_FILE;
    // Searches the warnings logged since this download's mark, first for a refusal, then for a
    // failed replacement; the first hit ends the search. Without a hit the latest warning of all
    // is used, and without that the text of the errno value in nFileErrorCode.
    std::string latest;
    for (const char* prefix : {"refuse to ", "cannot replace "}) {
      if (latest.empty() && warnings != nullptr) {
        latest = warnings->LatestSince(attempts.Mark(), prefix);
      }
    }
    if (latest.empty() && warnings != nullptr) latest = warnings->Latest();
    return "cannot write " + job.strFile + ": " +
           (latest.empty() ? std::string(std::strerror(request.nFileErrorCode)) : latest);
  }
  std::string reason;
  if (settings.options.bUseSrvDomain) {
    // Two failures with the MD5 check on read "no server delivered a verified copy (2 failed
    // attempts: ...)"; with no attempt recorded the bracket holds just "0 failed attempts".
    size_t tried = attempts.ContentAttempts();
    reason = "no server delivered " +
             std::string(settings.options.bCheckMd5 ? "a verified copy" : "the file") + " (" +
             std::to_string(tried) + (tried == 1 ? " failed attempt" : " failed attempts");
    const std::string each = attempts.ContentAttemptsText();
    reason += (each.empty() ? "" : ": " + each) + ")";
    // The direct-to-file modes verify once, after the transfer: the server that delivered is
    // no failed attempt.
    if (!own.empty() && KindRank(kind) > 0 && request.nHttpCode >= 200 && request.nHttpCode < 300) {
      reason += "; " + HostOfUrl(request.strUrl) + " delivered the file, but " + own;
    } else if (!own.empty() && tried == 0) {
      // With no attempt to list, this is the only explanation of the failure.
      reason += ": " + own;
    }
    reason += "; " + attempts.ServerListNote(globalCfgDir);
  } else {
    reason = "the download from " + HostOfUrl(job.strUrl) +
             " failed: " + CAttemptLog::ReasonOrCodes(own, request);
  }
  // Reached from both branches above, but not for a file error, which has returned already:
  // skipping the MD5 check would not make the file writable.
  if (kind == EXIT_STATUS_MD5_MISSING) reason += "; --no-md5 downloads without verification";
  return reason;
}

// The engine's progress reports of one download: those of its own file (the companion's and
// other requests' are not this download's).
class CDownloadProgress : public vek::IHttpProgressObserver {
 public:
  explicit CDownloadProgress(std::string path) : m_strPath(std::move(path)) {}
  // The total is stored before the byte count, and Read() loads them in the opposite order. A
  // reader that sees a byte count therefore sees the total reported with it or a later one, never
  // the initial -1 in place of an announced size.
  void OnProgress(const vek::HttpUtilInfo& info, uint64_t bytes, int64_t total) override {
    if (info.strFilePath != m_strPath) return;
    m_nTotal.store(total);
    m_nBytes.store(static_cast<int64_t>(bytes));
  }
  CProgressLine::Reading Read() const {
    CProgressLine::Reading reading;
    reading.nBytes = m_nBytes.load();
    reading.nTotal = m_nTotal.load();
    return reading;
  }

 private:
  const std::string m_strPath;
  // -1 means that no report has come yet; the caller of Read() then falls back to the size on
  // disk.
  std::atomic<int64_t> m_nBytes{-1};
  std::atomic<int64_t> m_nTotal{-1};
};

// What one download came to: its JSON object and its story are told from this.
struct DownloadOutcome {
  bool bPrepared = false;
  bool bOk = false;
  int nStatus = EXIT_STATUS_OK;
  std::string strReason;      // why it failed
  std::string strRemembered;  // the server remembered from the previous download, tried first
  std::string strMd5;         // the digest verified; empty when none was
  int64_t nBytes = -1;
  double dSeconds = 0;
};

void PrintDownloadStart(const DownloadJob& job, const DownloadSettings& settings,
                        const std::string& remembered) {
  const bool toStdout = job.strFile == "-";
  std::cerr << "Downloading " << ShownUrl(job.strUrl) << "\n  into "
            << (toStdout ? std::string("standard output") : job.strFile) << " (mode "
            << ModeName(settings.eMode) << ", MD5 check "
            << (settings.options.bCheckMd5 ? "on" : "off") << ", server list "
            << (settings.options.bUseSrvDomain ? "on" : "off") << ")\n";
  if (!remembered.empty()) {
    std::cerr << "  remembered server from the previous download, tried first: " << remembered
              << "\n";
  }
}

bool PerformDownload(IHttpInterface* http, EDownloadMode mode, HttpRequestInfo& request) {
  switch (mode) {
    case MODE_MEMORY:
      return http->DownLoadFileWithErrCode(request);
    case MODE_RANGE:
      return http->DownLoadRangeFile(request);
    case MODE_RESUME:
      return DownloadFileWithResumable(request);
    case MODE_MAX_SPEED:
      return http->DownLoadFileWithMaxSpeed(request);
  }
  return false;
}

// The transfer itself (when the target was prepared), with the progress line and, in the
// story, a line for each failed attempt; how long it took goes into outcome.
void TransferWithProgress(IHttpInterface* http, const DownloadSettings& settings,
                          const CToolContext& context, bool story, HttpRequestInfo& request,
                          CAttemptLog& attempts, CDownloadTarget& target,
                          DownloadOutcome& outcome) {
  const bool inMemory = settings.eMode == MODE_MEMORY;
  // The engine tells how far this download's content is (and its announced size); the bytes
  // on disk are the reading while it has not said anything yet.
  CDownloadProgress progress(target.Path());
  vek::CHttpUtil::SetProgressObserver(&progress);
  CProgressLine line(
      !context.bQuiet && CProgressLine::StderrIsTerminal(),
      [&target, &progress, inMemory]() {
        CProgressLine::Reading reading = progress.Read();
        if (reading.nBytes < 0 && !inMemory) {
          reading.nBytes = static_cast<int64_t>(target.BytesOnDisk());
        }
        return reading;
      },
      inMemory ? "receiving into memory" : "receiving");
  if (story) {
    attempts.OnEach([&line](const FailedAttempt& attempt) {
      const CJournalStderr::CPriority warning(CJournalStderr::kWarning);
      line.PrintLine(attempt.bCompanion ? "     .md5 companion from " + attempt.strServer +
                                              " failed: " + attempt.strReason
                                        : "  x  " + attempt.strServer + "  " + attempt.strReason);
    });
  }
  auto started = std::chrono::steady_clock::now();
  if (outcome.bPrepared) {
    line.Start();
    outcome.bOk = PerformDownload(http, settings.eMode, request);
    line.Stop();
  }
  vek::CHttpUtil::SetProgressObserver(nullptr);
  outcome.dSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Makes a delivered download the user's FILE, or discards a failed one and says why.
void SettleDownload(const DownloadJob& job, const DownloadSettings& settings,
                    const HttpRequestInfo& request, const CAttemptLog& attempts,
                    const std::string& globalCfgDir, const CToolContext& context,
                    CDownloadTarget& target, DownloadOutcome& outcome) {
  // Every kind hands out the digest it verified.
  if (outcome.bOk && settings.options.bCheckMd5 && request.bMd5Verified) {
    outcome.strMd5 = request.strMd5;
  }
  outcome.nBytes = outcome.bOk ? vek::CFileUtil::GetFileSize(target.Path()) : -1;
  if (outcome.bOk) {
    outcome.bOk = target.Commit(outcome.strReason);
    if (!outcome.bOk) outcome.nStatus = EXIT_STATUS_LOCAL_FILE;
    return;
  }
  target.Discard();
  if (!outcome.bPrepared || !outcome.strReason.empty()) {
    outcome.nStatus = EXIT_STATUS_LOCAL_FILE;
  } else {
    outcome.strReason = FailureReason(job, settings, request, attempts, globalCfgDir,
                                      context.pWarnings, outcome.nStatus);
  }
}

// The JSON object of one download.
Json::Value DownloadToJson(const DownloadJob& job, const DownloadSettings& settings,
                           const HttpRequestInfo& request, const CAttemptLog& attempts,
                           const DownloadOutcome& outcome) {
  const bool ok = outcome.bOk;
  Json::Value json(Json::objectValue);
  json["url"] = ShownUrl(job.strUrl);
  json["file"] = job.strFile;
  json["ok"] = ok;
  json["kind"] = ok ? Json::Value() : Json::Value(KindName(outcome.nStatus));
  json["exit_status"] = outcome.nStatus;
  json["mode"] = ModeName(settings.eMode);
  json["md5_check"] = settings.options.bCheckMd5;
  json["server_list"] = settings.options.bUseSrvDomain;
  json["remembered_server"] = outcome.strRemembered;
  json["server"] = ok ? Json::Value(HostOfUrl(request.strUrl)) : Json::Value();
  json["delivered_url"] = ok ? Json::Value(ShownUrl(request.strUrl)) : Json::Value();
  json["route"] = RouteName(request.nRequestRoute, settings.options.bUseSrvDomain);
  json["route_code"] = request.nRequestRoute;
  json["md5"] = outcome.strMd5.empty() ? Json::Value() : Json::Value(outcome.strMd5);
  json["bytes"] = static_cast<Json::Int64>(ok ? outcome.nBytes : -1);
  json["seconds"] = outcome.dSeconds;
  json["http_code"] = request.nHttpCode;
  json["curl_code"] = request.nCurlCode;
  Json::Value failed(Json::arrayValue);
  for (const auto& attempt : attempts.Attempts()) failed.append(AttemptToJson(attempt));
  json["failed_attempts"] = failed;
  if (!ok) json["error"] = outcome.strReason;
  return json;
}

void PrintDownloadDone(const DownloadJob& job, const DownloadSettings& settings,
                       const HttpRequestInfo& request, const DownloadOutcome& outcome) {
  char timing[32];
  std::snprintf(timing, sizeof(timing), "%.2f s", outcome.dSeconds);
  std::cerr << "  ok " << HostOfUrl(request.strUrl) << " delivered "
            << CProgressLine::FormatBytes(outcome.nBytes) << " in " << timing
            << "\n  route: " << RouteName(request.nRequestRoute, settings.options.bUseSrvDomain)
            << "\n";
  std::cerr << "  MD5: "
            << (outcome.strMd5.empty() ? "not checked (--no-md5)" : outcome.strMd5 + " (verified)")
            << "\n";
  if (job.strFile != "-") std::cerr << "Saved " << job.strFile << "\n";
}

// Runs one download; tells its story on standard error (or builds its JSON object) and returns
// its exit status.
int RunOneDownload(IHttpInterface* http, const DownloadJob& job, const DownloadSettings& settings,
                   const CToolContext& context, const std::string& globalCfgDir,
                   CDownloadTarget& target, Json::Value& json) {
  const bool story = !context.bJson && !context.bQuiet;
  DownloadOutcome outcome;
  outcome.strRemembered = settings.options.bUseSrvDomain ? http->GetCachedGetDomain() : "";
  if (story) PrintDownloadStart(job, settings, outcome.strRemembered);

  outcome.bPrepared = target.Prepare(outcome.strReason);
  HttpRequestInfo request(job.strUrl, settings.options.nTimeoutMs, settings.options.bUseSrvDomain,
                          true, settings.options.bCheckMd5, target.Path());
  request.vecHeaders = settings.options.vecHeaders;
  request.bUseCacheProxy = settings.bCacheProxy;
  CAttemptLog attempts(job.strUrl, settings.options.bCheckMd5, settings.eMode != MODE_MEMORY,
                       context.pWarnings);
  attempts.Attach(request);
  TransferWithProgress(http, settings, context, story, request, attempts, target, outcome);
  SettleDownload(job, settings, request, attempts, globalCfgDir, context, target, outcome);

  json = DownloadToJson(job, settings, request, attempts, outcome);
  if (outcome.bOk && story) PrintDownloadDone(job, settings, request, outcome);
  if (!outcome.bOk) {
    // With --json the failure travels in the download's own object.
    CToolContext plain = context;
    plain.bJson = false;
    plain.Fail(outcome.strReason, outcome.nStatus);
  }
  return outcome.nStatus;
}

// Copies the finished download at path to standard output; false (reason set) when it cannot
// be read. A failure to write is the output's own, found when it is closed.
bool CopyToStdout(const std::string& path, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot read the download at " + path;
    return false;
  }
  std::vector<char> buffer(1 << 16);
  // The last read usually comes up short and sets the fail state, so gcount() has to keep the loop
  // going for the tail. With 100000 bytes the first read gives 65536, the second fails but still
  // gives 34464, which are written, and the third gives 0 and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    std::cout.write(buffer.data(), in.gcount());
    if (!std::cout) break;
  }
  std::cout.flush();
  return true;
}

// A private directory for a download to standard output: the download lands there as in any
// directory (staged, verified), is copied out, and the directory goes.
class CStdoutTarget {
 public:
  bool Create(std::string& reason) {
    m_strDir = MakePrivateTempDir(nivex::filenames::kStdoutDirPurpose, reason);
    return !m_strDir.empty();
  }
  std::string File() const { return nivex::filenames::StdoutFilePath(m_strDir); }
  // Removes what is left; safe to call from the interrupt handler too.
  void Remove() const {
    if (m_strDir.empty()) return;
    unlink(File().c_str());
    rmdir(m_strDir.c_str());
  }

 private:
  std::string m_strDir;
};

// The URL FILE pairs of the command line (an even number of words); a usage error for a pair
// the settings cannot take.
std::vector<DownloadJob> ParseJobs(const std::vector<std::string>& words,
                                   const DownloadSettings& settings, const CToolContext& context) {
  std::vector<DownloadJob> jobs;
  for (size_t i = 0; i < words.size(); i += 2) {
    RequireHttpUrl(words[i]);
    if (words[i + 1].empty()) throw CUsageError("FILE must not be empty");
    if (words[i + 1] == "-") {
      if (context.bJson) throw CUsageError("'-' as FILE and --json both write to standard output");
      if (settings.eMode == MODE_RESUME) {
        throw CUsageError("--mode resume needs a FILE to keep its partial file beside, not '-'");
      }
    }
    jobs.push_back({words[i], words[i + 1]});
  }
  return jobs;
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
  const std::vector<DownloadJob> jobs = ParseJobs(words, settings, context);

  // Ctrl-C in the middle of a transfer: remove what the download left and leave at once; the
  // library's transfer cannot be cancelled from outside.
  struct Current {
    vek::CStdMutex lock;
    const CDownloadTarget* pTarget VEK_GUARDED_BY(lock) = nullptr;
    const CStdoutTarget* pStdout VEK_GUARDED_BY(lock) = nullptr;
  } current;
  const bool drawing = !context.bQuiet && CProgressLine::StderrIsTerminal();
  CInterruptWatcher watcher([&](int signal) {
    vek::CStdLock guard(current.lock);
    bool partial = current.pTarget != nullptr && current.pTarget->KeepsPartial();
    if (current.pTarget != nullptr) current.pTarget->Discard();
    if (current.pStdout != nullptr) current.pStdout->Remove();
    if (drawing) std::cerr << "\n";
    const CJournalStderr::CPriority warning(CJournalStderr::kWarning);
    std::cerr << "nivexctl: download: interrupted; "
              << (partial ? "the partial file is kept for the next run" : "nothing was written")
              << std::endl;
    CInterruptWatcher::DieBySignal(signal);
  });

  CLibrarySession session(context.strRoot);
  IHttpInterface* http = GetHttpInstance();
  Json::Value all(Json::arrayValue);
  Json::Value last;
  int status = EXIT_STATUS_OK;
  for (const auto& job : jobs) {
    CStdoutTarget toStdout;
    std::string reason;
    if (job.strFile == "-" && !toStdout.Create(reason)) {
      status = context.Fail(reason, EXIT_STATUS_LOCAL_FILE);
      break;
    }
    CDownloadTarget target(job.strFile == "-" ? toStdout.File() : job.strFile,
                           settings.eMode == MODE_RESUME);
    {
      vek::CStdLock guard(current.lock);
      current.pTarget = &target;
      current.pStdout = &toStdout;
    }
    status = RunOneDownload(http, job, settings, context, session.GlobalCfgPath(), target, last);
    if (status == EXIT_STATUS_OK && job.strFile == "-" && !CopyToStdout(toStdout.File(), reason)) {
      status = context.Fail(reason, EXIT_STATUS_LOCAL_FILE);
    }
    {
      vek::CStdLock guard(current.lock);
      toStdout.Remove();
      current.pTarget = nullptr;
      current.pStdout = nullptr;
    }
    all.append(last);
    if (status != EXIT_STATUS_OK) break;
    if (!context.bJson && !context.bQuiet && &job != &jobs.back()) std::cerr << "\n";
  }
  if (context.bJson) {
    // One object: the last download's members, and every download in order.
    last["downloads"] = all;
    context.PrintJson(last);
  }
  return status;
}

}  // namespace nivexctl
