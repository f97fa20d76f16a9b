// The process-wide logger: formats a record once, then hands the finished line to every sink
// under one short lock, with one write() per line and destination.
#include "vek/LogMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace vek {

namespace {

constexpr const char kCutMarker[] = "...[cut]";

uint64_t CurrentThreadId() {
  thread_local const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  return tid;
}

// Writes all of data to fd, across short writes and interruptions. The log has nowhere to
// report its own failure, so a failed write is dropped.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Appends raw to out with every control character escaped, and stops at kMaxRecordText bytes
// of output with the cut marker, so that a record stays one bounded line. An escape sequence
// is never split by the cut.
void AppendEscaped(std::string& out, const char* raw, size_t size, bool bRawWasCut) {
  static const char kHex[] = "0123456789abcdef";
  const size_t limit = CLogMessage::kMaxRecordText;
  size_t budget = limit;
  bool bCut = bRawWasCut;
  out.reserve(out.size() + (size < limit ? size : limit) + sizeof(kCutMarker));
  size_t i = 0;
  while (i < size) {
    // Plain bytes go in runs; most records have no control character at all.
    size_t j = i;
    while (j < size && j - i < budget) {
      const unsigned char c = static_cast<unsigned char>(raw[j]);
      if (c < 0x20 || c == 0x7f) break;
      ++j;
    }
    out.append(raw + i, j - i);
    budget -= j - i;
    i = j;
    if (i == size) break;
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c >= 0x20 && c != 0x7f) {  // the budget ran out inside a run
      bCut = true;
      break;
    }
    char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    size_t len = 4;
    if (c == '\n') {
      escaped[1] = 'n';
      len = 2;
    } else if (c == '\r') {
      escaped[1] = 'r';
      len = 2;
    } else if (c == '\t') {
      escaped[1] = 't';
      len = 2;
    }
    if (len > budget) {
      bCut = true;
      break;
    }
    out.append(escaped, len);
    budget -= len;
    ++i;
  }
  if (bCut) out.append(kCutMarker);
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

ILogSink::~ILogSink() = default;

struct __attribute__((visibility("hidden"))) CLogMessage::Impl {
  std::mutex lock;                       // guards everything below but the atomics
  std::atomic<int> nStderrLevel{VEK_LOG_WARN};
  std::atomic<int> nFileLevel{0};        // 0 while no file is open
  std::atomic<int> nSinkLevel{0};        // highest threshold among the extra sinks
  int nFileFd = -1;
  std::string strFilePath;
  uint64_t nFileSize = 0;
  uint64_t nFileMaxBytes = 0;
  unsigned nFileMaxFiles = 0;
  std::vector<ILogSink*> vecSinks;

  void RecomputeSinkLevel() {
    int level = 0;
    for (ILogSink* sink : vecSinks) {
      int l = sink->GetLevel();
      if (l > level) level = l;
    }
    nSinkLevel.store(level, std::memory_order_relaxed);
  }

  // Moves path to path.1, path.1 to path.2, ..., dropping the oldest, and starts a new file.
  // Called with the lock held when the next line would take the file beyond its cap.
  void Rotate() {
    if (nFileFd >= 0) ::close(nFileFd);
    nFileFd = -1;
    if (nFileMaxFiles == 0) {
      ::unlink(strFilePath.c_str());
    } else {
      for (unsigned i = nFileMaxFiles; i >= 2; --i) {
        std::string from = strFilePath + "." + std::to_string(i - 1);
        std::string to = strFilePath + "." + std::to_string(i);
        ::rename(from.c_str(), to.c_str());
      }
      ::rename(strFilePath.c_str(), (strFilePath + ".1").c_str());
    }
    nFileFd = ::open(strFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC,
                     0644);
    nFileSize = 0;
    if (nFileFd < 0) nFileLevel.store(0, std::memory_order_relaxed);
  }

  void Dispatch(const LogRecord& record, std::string& line) {
    const int level = record.eLevel;
    std::lock_guard<std::mutex> guard(lock);
    // The line break is appended for the descriptors only; sinks get the line without it.
    line.push_back('\n');
    if (level <= nStderrLevel.load(std::memory_order_relaxed)) {
      WriteAll(STDERR_FILENO, line.data(), line.size());
    }
    if (nFileFd >= 0 && level <= nFileLevel.load(std::memory_order_relaxed)) {
      if (nFileMaxBytes > 0 && nFileSize > 0 && nFileSize + line.size() > nFileMaxBytes) {
        Rotate();
      }
      if (nFileFd >= 0) {
        WriteAll(nFileFd, line.data(), line.size());
        nFileSize += line.size();
      }
    }
    line.pop_back();
    for (ILogSink* sink : vecSinks) {
      if (level <= sink->GetLevel()) {
        try {
          sink->Write(record, line);
        } catch (...) {
          // A sink that throws loses its record; the logger and the caller carry on.
        }
      }
    }
  }
};

CLogMessage* CLogMessage::GetInstance() {
  // Never deleted: records logged from static destructors must still find a logger.
  static CLogMessage* instance = new CLogMessage();
  return instance;
}

CLogMessage::CLogMessage() : m_pImpl(new Impl()) {}

CLogMessage::~CLogMessage() {
  if (m_pImpl->nFileFd >= 0) ::close(m_pImpl->nFileFd);
  delete m_pImpl;
}

bool CLogMessage::IsEnabled(VekLogLevel level) const {
  const int l = level;
  return l <= m_pImpl->nStderrLevel.load(std::memory_order_relaxed) ||
         l <= m_pImpl->nFileLevel.load(std::memory_order_relaxed) ||
         l <= m_pImpl->nSinkLevel.load(std::memory_order_relaxed);
}

namespace {

// Builds the finished line and the record from an already formatted (raw, uncut) text.
void BuildRecord(VekLogLevel level, const char* source, int line, const char* raw, size_t rawSize,
                 bool bRawWasCut, LogRecord& record, std::string& text) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  record.eLevel = level;
  record.strSource = source ? source : "";
  record.nLine = line;
  record.nThreadId = CurrentThreadId();
  record.nTimeMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  AppendEscaped(record.strText, raw, rawSize, bRawWasCut);

  char second[32];
  FormatSecond(now.tv_sec, second);
  char prefix[128];
  const int n = snprintf(prefix, sizeof(prefix), "%s.%03ld [%d] [tid %llu] ", second,
                         static_cast<long>(now.tv_nsec / 1000000), static_cast<int>(level),
                         static_cast<unsigned long long>(record.nThreadId));
  text.reserve(static_cast<size_t>(n) + record.strSource.size() + record.strText.size() + 24);
  text.assign(prefix, static_cast<size_t>(n > 0 ? n : 0));
  if (source != nullptr) {
    // The source name comes from our own code, but it is escaped too: one record, one line.
    AppendEscaped(text, record.strSource.data(), record.strSource.size(), false);
    text.push_back(':');
    text.append(std::to_string(line));
    text.push_back(' ');
  }
  text.append(record.strText);
}

}  // namespace

void CLogMessage::log(VekLogLevel level, const char* source, int line, const char* format, ...) {
  if (!IsEnabled(level) || format == nullptr) return;
  try {
    // Escaping never shrinks a text, so kMaxRecordText raw bytes are all a record can show.
    char raw[kMaxRecordText + 1];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(raw, sizeof(raw), format, args);
    va_end(args);
    if (n < 0) return;
    size_t rawSize = static_cast<size_t>(n);
    bool bRawWasCut = false;
    if (rawSize > kMaxRecordText) {
      rawSize = kMaxRecordText;
      bRawWasCut = true;
    }
    LogRecord record;
    std::string text;
    BuildRecord(level, source ? source : "", line, raw, rawSize, bRawWasCut, record, text);
    m_pImpl->Dispatch(record, text);
  } catch (...) {
    // Out of memory while logging: the record is lost, the caller is not.
  }
}

void CLogMessage::WriteLogMessage(const std::string& text, VekLogLevel level) {
  if (!IsEnabled(level)) return;
  try {
    LogRecord record;
    std::string line;
    BuildRecord(level, nullptr, 0, text.data(), text.size(), false, record, line);
    m_pImpl->Dispatch(record, line);
  } catch (...) {
  }
}

void CLogMessage::SetStderrLevel(int level) {
  m_pImpl->nStderrLevel.store(level < 0 ? 0 : level, std::memory_order_relaxed);
}

int CLogMessage::GetStderrLevel() const {
  return m_pImpl->nStderrLevel.load(std::memory_order_relaxed);
}

bool CLogMessage::SetLogFile(const std::string& path, int level, uint64_t maxBytes,
                             unsigned maxFiles) {
  try {
    if (path.empty()) {
      std::lock_guard<std::mutex> guard(m_pImpl->lock);
      if (m_pImpl->nFileFd >= 0) ::close(m_pImpl->nFileFd);
      m_pImpl->nFileFd = -1;
      m_pImpl->strFilePath.clear();
      m_pImpl->nFileLevel.store(0, std::memory_order_relaxed);
      return true;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      int err = errno;
      log(VEK_LOG_ERROR, "LogMessage", __LINE__, "cannot open log file %s: %s", path.c_str(),
          strerror(err));
      return false;
    }
    struct stat st;
    uint64_t size = (::fstat(fd, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
    std::lock_guard<std::mutex> guard(m_pImpl->lock);
    if (m_pImpl->nFileFd >= 0) ::close(m_pImpl->nFileFd);
    m_pImpl->nFileFd = fd;
    m_pImpl->strFilePath = path;
    m_pImpl->nFileSize = size;
    m_pImpl->nFileMaxBytes = maxBytes;
    m_pImpl->nFileMaxFiles = maxFiles;
    m_pImpl->nFileLevel.store(level < 0 ? 0 : level, std::memory_order_relaxed);
    return true;
  } catch (...) {
    return false;
  }
}

void CLogMessage::AddSink(ILogSink* sink) {
  if (sink == nullptr) return;
  try {
    std::lock_guard<std::mutex> guard(m_pImpl->lock);
    for (ILogSink* s : m_pImpl->vecSinks) {
      if (s == sink) return;
    }
    m_pImpl->vecSinks.push_back(sink);
    m_pImpl->RecomputeSinkLevel();
  } catch (...) {
  }
}

void CLogMessage::RemoveSink(ILogSink* sink) {
  // Taking the lock also waits for a Write() in progress, so the caller may destroy the sink
  // as soon as this returns.
  std::lock_guard<std::mutex> guard(m_pImpl->lock);
  auto& sinks = m_pImpl->vecSinks;
  for (auto it = sinks.begin(); it != sinks.end(); ++it) {
    if (*it == sink) {
      sinks.erase(it);
      break;
    }
  }
  m_pImpl->RecomputeSinkLevel();
}

void CLogMessage::ConfigureFromEnvironment() {
  auto readLevel = [](const char* name, int& out) {
    const char* value = getenv(name);
    if (value == nullptr || *value == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long l = strtol(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || l < 0 || l > VEK_LOG_TRACE) return false;
    out = static_cast<int>(l);
    return true;
  };
  int level = 0;
  if (readLevel("VEK_LOG_LEVEL", level)) SetStderrLevel(level);
  const char* file = getenv("VEK_LOG_FILE");
  if (file != nullptr && *file != '\0') {
    int fileLevel = VEK_LOG_TRACE;
    readLevel("VEK_LOG_FILE_LEVEL", fileLevel);
    SetLogFile(file, fileLevel);
  }
}

}  // namespace vek
