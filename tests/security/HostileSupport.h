// Support of the hostile-user and hostile-server tests: every operation of the HTTP work that
// writes a caller's file or takes an answer into memory, as a row of a table, each on the URL's
// own host (no server list) and, where the operation can, verifying against the ".md5"
// companion.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SecuritySupport.h"

namespace nivextest {

// Where an operation puts what it receives.
enum class EInto {
  kOut,   // the out string (or the record's answer)
  kFile,  // the file at path
};

struct HostileKind {
  const char* name;
  EInto eInto;
  bool bVerifies;       // fetches the content's ".md5" companion
  bool bKeepsPartial;   // a failure keeps what arrived in the target (the resumable download)
  bool bUpload;         // path is the file sent, the answer goes to out
  bool bThroughMemory;  // the whole answer is held in memory (before it is written to path)
  std::function<bool(CHttpWork& work, const std::string& url, const std::string& path,
                     uint32_t timeoutMs, std::string& out)>
      run;
};

inline std::vector<HostileKind> HostileKinds() {
  // A verifying record of the URL's own host, without certificate.
  auto record = [](const std::string& url, uint32_t timeout, const std::string& path) {
    return HttpRequestInfo(url, timeout, false, false, true, path);
  };
  using W = CHttpWork;
  using S = const std::string;
  return {
      {"DownLoadBuffer", EInto::kOut, true, false, false, true,
       [](W& w, S& url, S&, uint32_t t, std::string& out) {
         return w.DownLoadBuffer(url, out, t, true, false, false);
       }},
      {"DownLoadNakedBuffer", EInto::kOut, false, false, false, true,
       [](W& w, S& url, S&, uint32_t t, std::string& out) {
         return w.DownLoadNakedBuffer(url, out, t, true);
       }},
      {"PostBuffer", EInto::kOut, false, false, false, true,
       [](W& w, S& url, S&, uint32_t t, std::string& out) {
         return w.PostBuffer(url, "request body", out, t, false, false);
       }},
      {"UploadFileByPost", EInto::kOut, false, false, true, true,
       [](W& w, S& url, S& path, uint32_t t, std::string& out) {
         return w.UploadFileByPost(url, path, {}, out, t, false, false);
       }},
      // The argument forms stream into the file; the record form holds the answer in memory.
      {"DownLoadFile", EInto::kFile, true, false, false, false,
       [](W& w, S& url, S& path, uint32_t t, std::string&) {
         return w.DownLoadFile(url, path, t, true, false, false);
       }},
      {"DownLoadFileWithErrCode", EInto::kFile, true, false, false, true,
       [record](W& w, S& url, S& path, uint32_t t, std::string&) {
         HttpRequestInfo r = record(url, t, path);
         return w.DownLoadFileWithErrCode(r);
       }},
      {"DownLoadFileWithHeader", EInto::kFile, true, false, false, false,
       [](W& w, S& url, S& path, uint32_t t, std::string&) {
         return w.DownLoadFileWithHeader(url, path, {"X-Caller: hostile"}, t, true, false);
       }},
      {"DownLoadRangeFile", EInto::kFile, true, false, false, false,
       [record](W& w, S& url, S& path, uint32_t t, std::string&) {
         HttpRequestInfo r = record(url, t, path);
         return w.DownLoadRangeFile(r);
       }},
      {"DownloadFileWithResumable", EInto::kFile, true, true, false, false,
       [record](W& w, S& url, S& path, uint32_t t, std::string&) {
         HttpRequestInfo r = record(url, t, path);
         return w.DownloadFileWithResumable(r);
       }},
      {"DownLoadFileWithMaxSpeed", EInto::kFile, true, false, false, false,
       [record](W& w, S& url, S& path, uint32_t t, std::string&) {
         HttpRequestInfo r = record(url, t, path);
         return w.DownLoadFileWithMaxSpeed(r);
       }},
      {"DownLoadNakedFile", EInto::kFile, false, false, false, false,
       [record](W& w, S& url, S& path, uint32_t t, std::string&) {
         HttpRequestInfo r = record(url, t, path);
         return w.DownLoadNakedFile(r);
       }},
  };
}

// The rows that write a downloaded file.
inline std::vector<HostileKind> FileKinds() {
  std::vector<HostileKind> kinds;
  for (HostileKind& kind : HostileKinds()) {
    if (kind.eInto == EInto::kFile) kinds.push_back(std::move(kind));
  }
  return kinds;
}

// True when one record at level 3 or more severe contains every one of parts.
inline bool LoggedWithAll(const LogCapture& log, const std::vector<std::string>& parts) {
  for (const vek::LogRecord& record : log.Records()) {
    if (record.eLevel > vek::VEK_LOG_WARN) continue;
    bool all = true;
    for (const std::string& part : parts)
      all = all && record.strText.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// Every record's text, one a line, for a failure message.
inline std::string LoggedText(const LogCapture& log) {
  std::string text;
  for (const vek::LogRecord& record : log.Records()) {
    text += std::to_string(record.eLevel) + " " + record.strSource + ": " + record.strText + "\n";
  }
  return text;
}

}  // namespace nivextest
