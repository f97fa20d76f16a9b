#include "ToolContext.h"

#include <json/json.h>

#include <iostream>
#include <memory>

#include "JournalStderr.h"
#include "NivexInit.h"
#include "NivexPathInfo.h"
#include "vek/StringUtil.h"

namespace nivexctl {

const char* KindName(int status) {
  switch (status) {
    case EXIT_STATUS_OK:
      return "ok";
    case EXIT_STATUS_USAGE:
      return "usage";
    case EXIT_STATUS_LOCAL_FILE:
      return "local_file";
    case EXIT_STATUS_NO_SERVER:
      return "no_server_reachable";
    case EXIT_STATUS_HTTP_ERROR:
      return "http_error";
    case EXIT_STATUS_MD5_MISMATCH:
      return "md5_mismatch";
    case EXIT_STATUS_MD5_MISSING:
      return "md5_missing";
    case EXIT_STATUS_OUTPUT:
      return "output";
    default:
      return "failed";
  }
}

// The order differs from that of the status numbers: a mismatch (6) outranks a missing companion
// (7). Statuses not listed, success included, share rank 0.
int KindRank(int status) {
  switch (status) {
    case EXIT_STATUS_MD5_MISMATCH:
      return 4;
    case EXIT_STATUS_MD5_MISSING:
      return 3;
    case EXIT_STATUS_HTTP_ERROR:
      return 2;
    case EXIT_STATUS_NO_SERVER:
      return 1;
    default:
      return 0;
  }
}

CWarningCapture::CWarningCapture() { vek::CLogMessage::GetInstance()->AddSink(this); }

// The logger was given this object's address, so it is taken back before the members are
// destroyed.
CWarningCapture::~CWarningCapture() { vek::CLogMessage::GetInstance()->RemoveSink(this); }

void CWarningCapture::Write(const vek::LogRecord& record, const std::string& /*line*/) {
  vek::CStdLock guard(m_lock);
  m_texts.emplace_back(m_nSeen++, record.strText);
  if (m_texts.size() > kKept) m_texts.pop_front();
}

std::string CWarningCapture::Latest() const {
  vek::CStdLock guard(m_lock);
  return m_texts.empty() ? std::string() : m_texts.back().second;
}

void CWarningCapture::Reset() {
  vek::CStdLock guard(m_lock);
  m_texts.clear();
}

size_t CWarningCapture::Mark() const {
  vek::CStdLock guard(m_lock);
  return m_nSeen;
}

bool CWarningCapture::SeenSince(size_t mark, const std::string& prefix) const {
  return !LatestSince(mark, prefix).empty();
}

std::string CWarningCapture::LatestSince(size_t mark, const std::string& prefix) const {
  vek::CStdLock guard(m_lock);
  for (auto it = m_texts.rbegin(); it != m_texts.rend() && it->first >= mark; ++it) {
    if (it->second.compare(0, prefix.size(), prefix) == 0) return it->second;
  }
  return std::string();
}

CLibrarySession::CLibrarySession(const std::string& root) { vek::InitNivexCommon(root); }

CLibrarySession::~CLibrarySession() { vek::UninitNivexCommon(); }

std::string CLibrarySession::GlobalCfgPath() const {
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  // Without a path object the result is an empty string, which callers must expect.
  return paths != nullptr ? paths->GetGlobalCfgPath() : std::string();
}

std::string CLibrarySession::RootPath() const {
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  return paths != nullptr ? paths->GetNivexRootPath() : std::string();
}

int CToolContext::Fail(const std::string& reason, int status) const {
  std::cout.flush();
  const CJournalStderr::CPriority failure(CJournalStderr::kError);
  std::cerr << "nivexctl: " << (strCommand.empty() ? "" : strCommand + ": ") << reason << std::endl;
  PrintFailureObject(reason, status);
  return status;
}

void CToolContext::PrintFailureObject(const std::string& reason, int status) const {
  if (!bJson || bJsonWritten) return;
  Json::Value out(Json::objectValue);
  out["ok"] = false;
  out["command"] = strCommand;
  out["kind"] = KindName(status);
  out["exit_status"] = status;
  out["error"] = reason;
  PrintJson(out);
}

int CToolContext::FailWithLibraryReason(const std::string& reason, int status) const {
  std::string latest = pWarnings != nullptr ? pWarnings->Latest() : std::string();
  return Fail(latest.empty() ? reason : reason + " (library: " + latest + ")", status);
}

void CToolContext::PrintJson(const Json::Value& value) const {
  // The flag is set but not checked here; only PrintFailureObject looks at it.
  PrintJsonLine(std::cout, value);
  bJsonWritten = true;
}

namespace {

// The value with every text (member names too) made well-formed UTF-8: a file name, a server's
// path or a process name may hold any bytes, and JSON is UTF-8 (a reader refuses the object
// otherwise). Bytes that are not UTF-8 become \xHH, as log lines show them.
Json::Value Utf8Safe(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
      return Json::Value(vek::CStringUtil::EscapeInvalidUtf8(value.asString()));
    case Json::arrayValue: {
      Json::Value out(Json::arrayValue);
      for (const Json::Value& item : value) out.append(Utf8Safe(item));
      return out;
    }
    case Json::objectValue: {
      Json::Value out(Json::objectValue);
      for (auto it = value.begin(); it != value.end(); ++it) {
        out[vek::CStringUtil::EscapeInvalidUtf8(it.name())] = Utf8Safe(*it);
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace

void PrintJsonLine(std::ostream& out, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(Utf8Safe(value), &out);
  out << '\n';
  out.flush();
}

}  // namespace nivexctl
