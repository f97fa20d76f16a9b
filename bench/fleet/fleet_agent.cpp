// nivexFleetAgent: one agent process of the fleet rig. It starts the library on its own
// installation root (whose globalcfg/domaincfg.ini the scenario script wrote), runs its
// downloads at the times it is given and writes one JSON line per download: when it ran, what
// the library answered, every request it sent (server, companion or content, how it ended), the
// remembered server before and after, and what the target looked like before and after.
//
//   nivexFleetAgent --root DIR --name NAME --out FILE [--mode memory|resume] [--timeout MS]
//                   [--resume-calls N] [--stall-limit S] --job START_MS,URL,TARGET,MD5 ...
//
// Built on the installed interface only (the exported headers and libnivexCommon.so.1), so it
// sees the library as an agent does. A job starts at START_MS (wall clock, ms since the epoch),
// or at once when the previous job ran late. memory: one DownLoadFileWithErrCode call with MD5
// verification over the server list. resume: DownloadFileWithResumable called again and again
// (at most N calls) until it succeeds, as an agent continuing an interrupted update does.
//
// Exit status: 0 when every job ran (whatever the downloads answered), 2 on a bad command line.
#include <json/json.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "IHttpInterface.h"
#include "NivexInit.h"
#include "RequestTrace.h"
#include "TargetState.h"
#include "vek/HttpUtil.h"
#include "vek/LogMessage.h"

namespace {

using fleet::NowMs;

struct Job {
  int64_t nStartMs = 0;
  std::string strUrl;
  std::string strTarget;
  std::string strMd5;
};

struct Options {
  std::string strRoot;
  std::string strName;
  std::string strOut;
  std::string strMode = "memory";
  unsigned int nTimeoutMs = 60000;
  int nResumeCalls = 20;
  int nStallLimitSeconds = 0;  // 0: the engine's default
  std::vector<Job> vecJobs;
};

[[noreturn]] void Usage(const std::string& reason) {
  std::cerr << "nivexFleetAgent: " << reason
            << "\nusage: nivexFleetAgent --root DIR --name NAME --out FILE [--mode memory|resume]"
               " [--timeout MS] [--resume-calls N] [--stall-limit S]"
               " --job START_MS,URL,TARGET,MD5 ...\n";
  std::exit(2);
}

long Number(const std::string& text, const char* what) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') Usage(std::string("bad number for ") + what + ": " + text);
  return value;
}

Job ParseJob(const std::string& text) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (size_t comma; (comma = text.find(',', begin)) != std::string::npos; begin = comma + 1) {
    parts.push_back(text.substr(begin, comma - begin));
  }
  parts.push_back(text.substr(begin));
  if (parts.size() != 4) Usage("--job needs START_MS,URL,TARGET,MD5: " + text);
  Job job;
  job.nStartMs = Number(parts[0], "--job START_MS");
  job.strUrl = parts[1];
  job.strTarget = parts[2];
  job.strMd5 = parts[3];
  return job;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Usage(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--root")
      options.strRoot = value;
    else if (name == "--name")
      options.strName = value;
    else if (name == "--out")
      options.strOut = value;
    else if (name == "--mode")
      options.strMode = value;
    else if (name == "--timeout")
      options.nTimeoutMs = static_cast<unsigned>(Number(value, "--timeout"));
    else if (name == "--resume-calls")
      options.nResumeCalls = static_cast<int>(Number(value, "--resume-calls"));
    else if (name == "--stall-limit")
      options.nStallLimitSeconds = static_cast<int>(Number(value, "--stall-limit"));
    else if (name == "--job")
      options.vecJobs.push_back(ParseJob(value));
    else
      Usage("unknown option " + name);
  }
  if (options.strRoot.empty() || options.strName.empty() || options.strOut.empty()) {
    Usage("--root, --name and --out are needed");
  }
  if (options.strMode != "memory" && options.strMode != "resume")
    Usage("bad --mode " + options.strMode);
  if (options.vecJobs.empty()) Usage("no --job given");
  return options;
}

Json::Value StateJson(const fleet::TargetState& state) {
  Json::Value value;
  value["exists"] = state.bExists;
  value["size"] = Json::Int64(state.nSize);
  value["md5"] = state.strMd5;
  value["others"] = Json::arrayValue;
  for (const std::string& other : state.vecOthers) value["others"].append(other);
  return value;
}

// Moves what the trace saw during one job into the job's record.
void AddTrace(fleet::CRequestTrace& trace, Json::Value& record) {
  std::vector<fleet::TracedRequest> requests;
  std::vector<fleet::TracedAttempt> attempts;
  std::vector<std::string> mismatches;
  trace.Take(requests, attempts, mismatches);
  record["requests"] = Json::arrayValue;
  for (const fleet::TracedRequest& r : requests) {
    Json::Value item;
    item["start_ms"] = Json::Int64(r.nStartMs);
    item["end_ms"] = Json::Int64(r.nEndMs);
    item["op"] = r.strOperation;
    item["server"] = r.strServer;
    item["path"] = r.strPath;
    item["companion"] = r.bCompanion;
    item["ok"] = r.bOk;
    item["http"] = r.nHttpCode;
    item["curl"] = r.nCurlCode;
    item["detail"] = r.strDetail;
    record["requests"].append(item);
  }
  record["attempts"] = Json::arrayValue;
  for (const fleet::TracedAttempt& a : attempts) {
    Json::Value item;
    item["end_ms"] = Json::Int64(a.nEndMs);
    item["server"] = a.strServer;
    item["companion"] = a.bCompanion;
    item["ok"] = a.bOk;
    record["attempts"].append(item);
  }
  record["mismatches"] = Json::arrayValue;
  for (const std::string& text : mismatches) record["mismatches"].append(text);
}

// One call of the library for the job; fills the call's record.
bool CallOnce(IHttpInterface& http, const Options& options, const Job& job, Json::Value& call) {
  call["size_before"] = Json::Int64(fleet::FileSize(job.strTarget));
  call["start_ms"] = Json::Int64(NowMs());
  bool ok = false;
  int httpCode = -1;
  int fileError = -1;
  if (options.strMode == "memory") {
    int fileErrorAgain = -1;
    ok = http.DownLoadFileWithErrCode(job.strUrl, job.strTarget, httpCode, fileError,
                                      fileErrorAgain, options.nTimeoutMs, true, true, true);
  } else {
    HttpRequestInfo request(job.strUrl, options.nTimeoutMs, true, true, true, job.strTarget);
    ok = DownloadFileWithResumable(request);
    httpCode = request.nHttpCode;
    fileError = request.nFileErrorCode;
  }
  call["end_ms"] = Json::Int64(NowMs());
  call["ok"] = ok;
  call["http"] = httpCode;
  call["file_error"] = fileError;
  call["size_after"] = Json::Int64(fleet::FileSize(job.strTarget));
  return ok;
}

Json::Value RunJob(IHttpInterface& http, fleet::CRequestTrace& trace, const Options& options,
                   const Job& job, size_t index) {
  const int64_t now = NowMs();
  if (job.nStartMs > now) {
    std::this_thread::sleep_for(std::chrono::milliseconds(job.nStartMs - now));
  }
  Json::Value record;
  record["agent"] = options.strName;
  record["job"] = Json::UInt64(index);
  record["mode"] = options.strMode;
  record["url"] = job.strUrl;
  record["expect_md5"] = job.strMd5;
  record["planned_ms"] = Json::Int64(job.nStartMs);
  record["timeout_ms"] = options.nTimeoutMs;
  record["before"] = StateJson(fleet::ReadTargetState(job.strTarget));
  record["remembered_before"] = http.GetCachedGetDomain();
  record["start_ms"] = Json::Int64(NowMs());

  const int maxCalls = options.strMode == "memory" ? 1 : options.nResumeCalls;
  bool ok = false;
  record["calls"] = Json::arrayValue;
  for (int i = 0; i < maxCalls && !ok; ++i) {
    trace.StartCall(NowMs());
    Json::Value call;
    ok = CallOnce(http, options, job, call);
    record["calls"].append(call);
  }
  record["end_ms"] = Json::Int64(NowMs());
  record["ok"] = ok;
  record["remembered_after"] = http.GetCachedGetDomain();
  record["after"] = StateJson(fleet::ReadTargetState(job.strTarget));
  AddTrace(trace, record);
  return record;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::ofstream out(options.strOut, std::ios::app);
  if (!out) Usage("cannot open " + options.strOut);

  vek::CLogMessage* logger = vek::CLogMessage::GetInstance();
  logger->SetStderrLevel(0);
  logger->ConfigureFromEnvironment();  // VEK_LOG_FILE=PATH keeps the whole log of one agent
  if (options.nStallLimitSeconds > 0 &&
      !vek::CHttpUtil::SetStallLimitSeconds(static_cast<uint32_t>(options.nStallLimitSeconds))) {
    Usage("bad --stall-limit");
  }
  fleet::CRequestTrace trace;
  vek::InitNivexCommon(options.strRoot);
  IHttpInterface* http = GetHttpInstance();

  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  for (size_t i = 0; i < options.vecJobs.size(); ++i) {
    const Json::Value record = RunJob(*http, trace, options, options.vecJobs[i], i);
    out << Json::writeString(writer, record) << "\n";
    out.flush();
  }
  vek::UninitNivexCommon();
  return out ? 0 : 1;
}
