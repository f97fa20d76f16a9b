#include "LogFormat.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "TextEscape.h"

namespace vek {
namespace logimpl {

namespace {

constexpr const char kCutMarker[] = "...[cut]";

uint64_t CurrentThreadId() {
  thread_local const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  return tid;
}

// Appends raw to out escaped (TextEscape.h: controls, C1 controls and bytes that are not
// UTF-8), and stops at kMaxRecordText bytes of output with the cut marker, so that a record
// stays one bounded line that no terminal acts on. An escape sequence or a character is never
// split by the cut.
void AppendEscaped(std::string& out, const char* raw, size_t size, bool bRawWasCut) {
  const size_t limit = CLogMessage::kMaxRecordText;
  out.reserve(out.size() + (size < limit ? size : limit) + sizeof(kCutMarker));
  const bool bWhole = textescape::AppendEscaped(out, raw, size, limit);
  if (bRawWasCut || !bWhole) out.append(kCutMarker);
}

void AppendDecimal(std::string& out, int64_t value) {
  char digits[24];
  size_t at = sizeof(digits);
  const bool negative = value < 0;
  uint64_t rest = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[--at] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (negative) digits[--at] = '-';
  out.append(digits + at, sizeof(digits) - at);
}

// "YYYY-MM-DD HH:MM:SS" of a wall-clock second; the last result is kept per thread because
// converting to local time is the dearest step of a record.
void FormatSecond(time_t seconds, char (&text)[32]) {
  thread_local time_t cachedSecond = static_cast<time_t>(-1);
  thread_local char cachedText[32] = {0};
  if (seconds != cachedSecond) {
    struct tm parts;
    localtime_r(&seconds, &parts);
    strftime(cachedText, sizeof(cachedText), "%Y-%m-%d %H:%M:%S", &parts);
    cachedSecond = seconds;
  }
  memcpy(text, cachedText, sizeof(text));
}

}  // namespace

size_t BuildRecord(VekLogLevel level, const char* source, int line, const char* raw, size_t rawSize,
                   bool bRawWasCut, LogRecord& record, std::string& text) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  record.eLevel = level;
  record.nLine = line;
  record.nThreadId = CurrentThreadId();
  record.nTimeMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;

  // "YYYY-MM-DD HH:MM:SS.mmm [L] [tid T] SOURCE:LINE ", put together by hand: printf would be
  // the dearest step of a record.
  char second[32];
  FormatSecond(now.tv_sec, second);
  const size_t sourceSize = source != nullptr ? strlen(source) : 0;
  const size_t textSize =
      rawSize < CLogMessage::kMaxRecordText ? rawSize : CLogMessage::kMaxRecordText;
  text.reserve(96 + sourceSize + textSize + sizeof(kCutMarker));
  text.assign(second);
  const long millis = static_cast<long>(now.tv_nsec / 1000000);
  const char fraction[4] = {'.', static_cast<char>('0' + millis / 100),
                            static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10)};
  text.append(fraction, sizeof(fraction));
  text.append(" [");
  AppendDecimal(text, static_cast<int64_t>(level));
  text.append("] ");
  text.append(kThreadIdMark);
  AppendDecimal(text, static_cast<int64_t>(record.nThreadId));
  text.append("] ");
  if (source != nullptr) {
    // The source name comes from our own code, but it is escaped too: one record, one line.
    AppendEscaped(text, source, sourceSize, false);
    text.push_back(':');
    AppendDecimal(text, line);
    text.push_back(' ');
  }
  const size_t textStart = text.size();
  AppendEscaped(text, raw, rawSize, bRawWasCut);
  return textStart;
}

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU strerror_r returns its text, which need not be in buffer.
  return strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace logimpl
}  // namespace vek
