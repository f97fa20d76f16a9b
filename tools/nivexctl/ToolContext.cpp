#include "ToolContext.h"

#include <json/json.h>

#include <iostream>
#include <memory>

#include "NivexInit.h"
#include "NivexPathInfo.h"

namespace nivexctl {

CWarningCapture::CWarningCapture() { vek::CLogMessage::GetInstance()->AddSink(this); }

CWarningCapture::~CWarningCapture() { vek::CLogMessage::GetInstance()->RemoveSink(this); }

void CWarningCapture::Write(const vek::LogRecord& record, const std::string& /*line*/) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_strLatest = record.strText;
}

std::string CWarningCapture::Latest() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_strLatest;
}

void CWarningCapture::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_strLatest.clear();
}

CLibrarySession::CLibrarySession(const std::string& root) { vek::InitNivexCommon(root); }

CLibrarySession::~CLibrarySession() { vek::UninitNivexCommon(); }

std::string CLibrarySession::GlobalCfgPath() const {
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  return paths != nullptr ? paths->GetGlobalCfgPath() : std::string();
}

std::string CLibrarySession::RootPath() const {
  vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
  return paths != nullptr ? paths->GetNivexRootPath() : std::string();
}

int CToolContext::Fail(const std::string& reason) const {
  std::cout.flush();
  std::cerr << "nivexctl: " << strCommand << ": " << reason << std::endl;
  return EXIT_STATUS_FAILED;
}

int CToolContext::FailWithLibraryReason(const std::string& reason) const {
  std::string latest = pWarnings != nullptr ? pWarnings->Latest() : std::string();
  return Fail(latest.empty() ? reason : reason + " (library: " + latest + ")");
}

void PrintJsonLine(std::ostream& out, const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(value, &out);
  out << '\n';
  out.flush();
}

}  // namespace nivexctl
