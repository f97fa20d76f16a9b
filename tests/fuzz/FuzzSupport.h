// Shared helpers of the fuzz targets.
//
// Each target defines LLVMFuzzerTestOneInput. Built with clang and -fsanitize=fuzzer (scripts/
// fuzz.sh) it is a libFuzzer binary; built by any other configuration it is linked with
// FuzzReplayMain.cpp and replays its seed corpus and its regression inputs as a ctest test, so
// every crash a fuzzer ever found keeps being checked by the normal and the sanitizer builds.
//
// FUZZ_CHECK states an invariant of the code under test. A violation prints the condition and
// aborts, which libFuzzer reports as a crash (saving the input) and the replay turns into a
// failed test. A target checks what must hold for every input, never what this input happens to
// give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/LogCapture.h"
#include "vek/LogMessage.h"

#define FUZZ_CHECK(cond)                                                                       \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "fuzz invariant failed: %s at %s:%d\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace nivexfuzz {

// Reads an input piece by piece: single bytes for choices and texts up to a separator byte, so
// that the fuzzer can grow and shrink each piece on its own.
class CFuzzInput {
 public:
  CFuzzInput(const uint8_t* data, size_t size)
      : m_pData(reinterpret_cast<const char*>(data)), m_nSize(size) {}

  bool Empty() const { return m_nPos >= m_nSize; }
  // The next byte, or 0 at the end.
  uint8_t Byte() { return Empty() ? 0 : static_cast<uint8_t>(m_pData[m_nPos++]); }
  // Everything up to the next separator byte (which is consumed), or up to the end.
  std::string Text(char separator = '\0') {
    std::string out;
    while (!Empty()) {
      char c = m_pData[m_nPos++];
      if (c == separator) break;
      out.push_back(c);
    }
    return out;
  }
  // What is left.
  std::string Rest() {
    std::string out(m_pData + m_nPos, m_nSize - (Empty() ? m_nSize : m_nPos));
    m_nPos = m_nSize;
    return out;
  }

 private:
  const char* m_pData;
  size_t m_nSize;
  size_t m_nPos = 0;
};

// Checks, for every record the code under test writes, that its finished line is one line:
// hostile input must never start a line of its own. QuietLogging() installs the check once (on
// the tests' log capture, keeping no record) and switches standard error off (a fuzzer runs
// millions of inputs).
inline void QuietLogging() {
  static nivextest::LogCapture* capture = [] {
    auto* made = new nivextest::LogCapture();
    made->KeepRecords(false);
    made->fnOnRecord = [](const vek::LogRecord& record, const std::string& line) {
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      FUZZ_CHECK(line.find('\r') == std::string::npos);
      FUZZ_CHECK(record.strText.size() <= vek::CLogMessage::kMaxRecordText + 16);
    };
    return made;
  }();
  (void)capture;
  vek::CLogMessage::GetInstance()->SetStderrLevel(0);
}

}  // namespace nivexfuzz
