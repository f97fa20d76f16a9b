// Test helper: records every log record while it lives, so a test asserts the exact level,
// source and text of what the code under test logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vek/LogMessage.h"

namespace nivextest {

class LogCapture : public vek::ILogSink {
 public:
  LogCapture() { vek::CLogMessage::GetInstance()->AddSink(this); }
  ~LogCapture() override { vek::CLogMessage::GetInstance()->RemoveSink(this); }

  int GetLevel() const override { return vek::VEK_LOG_TRACE; }
  void Write(const vek::LogRecord& record, const std::string& line) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.push_back(record);
    m_lines.push_back(line);
  }

  std::vector<vek::LogRecord> Records() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.clear();
    m_lines.clear();
  }
  // True when a record with exactly this level and text was logged.
  bool Has(int level, const std::string& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& r : m_records) {
      if (r.eLevel == level && r.strText == text) return true;
    }
    return false;
  }
  // Number of records whose text is exactly text.
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const auto& r : m_records) n += (r.strText == text) ? 1 : 0;
    return n;
  }
  // True when some record's text contains part.
  bool Contains(const std::string& part) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto& r : m_records) {
      if (r.strText.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<vek::LogRecord> m_records;
  std::vector<std::string> m_lines;
};

}  // namespace nivextest
