// Test helper: the one log capture of the tests. Records every log record at or below its level
// (all of them by default) while it lives, so a test asserts the exact level, source and text of
// what the code under test logged. fnOnRecord, when set before anything is logged, sees each
// record and its finished line as it is written (a fuzz target checks every line there);
// KeepRecords(false) keeps none of them, for a run of millions of records.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vek/LogMessage.h"

namespace nivextest {

class LogCapture : public vek::ILogSink {
 public:
  explicit LogCapture(int level = vek::VEK_LOG_TRACE) : m_nLevel(level) {
    vek::CLogMessage::GetInstance()->AddSink(this);
  }
  ~LogCapture() override { vek::CLogMessage::GetInstance()->RemoveSink(this); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  int GetLevel() const override { return m_nLevel; }
  void Write(const vek::LogRecord& record, const std::string& line) override {
    if (fnOnRecord) fnOnRecord(record, line);
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_bKeep) return;
    m_records.push_back(record);
    m_lines.push_back(line);
  }

  void KeepRecords(bool keep) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bKeep = keep;
  }
  // Called with every record, on the writing thread, inside the logger (it must not log).
  std::function<void(const vek::LogRecord&, const std::string&)> fnOnRecord;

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
  // The levels of the records, in their order.
  std::vector<int> Levels() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<int> levels;
    for (const auto& r : m_records) levels.push_back(r.eLevel);
    return levels;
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
  const int m_nLevel;
  mutable std::mutex m_lock;
  bool m_bKeep = true;  // guarded by m_lock
  std::vector<vek::LogRecord> m_records;
  std::vector<std::string> m_lines;
};

}  // namespace nivextest
