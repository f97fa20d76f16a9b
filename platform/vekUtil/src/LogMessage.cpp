// The process-wide logger: formats a record once, then hands the finished line to every sink
// under one short lock, with one write() per line and destination.
//
// A destination that fails (standard error a pipe whose reader is gone, a log file on a full
// disk, a sink that throws) is dropped at once and the remaining ones are told so in one
// record: a logger that retried it on every line would cost every caller a failing system call
// and say nothing. No write of the logger raises SIGPIPE, whose default action would end the
// process over a log line.
#include "vek/LogMessage.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
#include <vector>

#include "PosixIo.h"
#include "TextEscape.h"
#include "vek/MutexUtil.h"
#include "vek/SafeFile.h"

namespace vek {

namespace {

constexpr const char kCutMarker[] = "...[cut]";

uint64_t CurrentThreadId() {
  thread_local const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  return tid;
}

constexpr char kLogSource[] = "LogMessage";

// Writes all of data to fd (posixio::WriteAll); 0, or the errno of the failure. EAGAIN (a
// non-blocking descriptor that is full) loses this line only and is not a failure of the
// destination.
int WriteAll(int fd, const char* data, size_t size) {
  if (posixio::WriteAll(fd, data, size)) return 0;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
}

// WriteAll into a descriptor that may be a pipe, a FIFO or a socket: SIGPIPE is blocked on this
// thread for the write, and the one a write to a vanished reader raises (EPIPE) is taken back
// before the thread's mask is restored, unless one was pending already. The signal is
// thread-directed, so no other thread sees it.
int WriteAllWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, previous;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeSet, &previous) != 0) return WriteAll(fd, data, size);
  const bool wasBlocked = sigismember(&previous, SIGPIPE) == 1;
  bool wasPending = false;
  if (wasBlocked) {
    sigset_t pending;
    wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  const int error = WriteAll(fd, data, size);
  if (error == EPIPE && !wasPending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  if (!wasBlocked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

// The syslog priority (sd-daemon(3)) of a level: fatal 2 (critical), error 3, warning 4,
// info 6, debug and trace 7.
char JournalPriority(int level) {
  static const char kPriority[] = {'7', '2', '3', '4', '6', '7', '7'};
  return level >= 0 && level <= 6 ? kPriority[level] : '7';
}

// The device and inode of a JOURNAL_STREAM value ("dev:ino", nothing after it).
bool ParseJournalStream(const char* value, unsigned long long& device, unsigned long long& inode) {
  char tail = 0;
  return sscanf(value, "%llu:%llu%c", &device, &inode, &tail) == 2;
}

// A log level of the environment: a decimal from 0 to VEK_LOG_TRACE, nothing else.
bool ParseLevel(const char* value, int& out) {
  char* end = nullptr;
  errno = 0;
  const long l = strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || l < 0 || l > VEK_LOG_TRACE) return false;
  out = static_cast<int>(l);
  return true;
}

// True when standard error is the journal's stream: systemd sets JOURNAL_STREAM to the device
// and inode ("dev:ino") of the socket it connects standard error to, and the variable may have
// been inherited by a process whose standard error went elsewhere since.
bool StderrIsJournal() {
  const char* value = getenv("JOURNAL_STREAM");
  if (value == nullptr || *value == '\0') return false;
  unsigned long long device = 0, inode = 0;
  if (!ParseJournalStream(value, device, inode)) return false;
  struct stat st;
  return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU strerror_r returns its text, which need not be in buffer.
  return strerror_r(error, buffer, sizeof(buffer));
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

// Builds the finished line from an already formatted (raw, uncut) text, and the record's
// fields but its source name and text (see Dispatch). Gives where the text starts in the line.
// Where a line's thread id begins, after its time stamp and level: "... [4] [tid 1234] ...".
constexpr char kThreadIdMark[] = "[tid ";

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

}  // namespace

namespace {

// Opens the log file for appending, creating it when missing (0644 less the umask), without
// following a symbolic link at its name and without blocking on a FIFO: a name that someone
// else could plant must not take root's log lines. A regular file must be one of this user (or
// root) with no other hard link; a character device (a terminal, /dev/null) is taken as it is;
// anything else is refused. -1 with errno on failure; it logs nothing, since it runs inside
// the logger.
int OpenLogFile(const std::string& path, std::string& why) {
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    const int err = errno;
    why = err == ELOOP   ? "it is a symbolic link"
          : err == ENXIO ? "it is not a regular file"
                         : strerror(err);
    errno = err == ENXIO ? EINVAL : err;
    return -1;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && S_ISREG(st.st_mode)) {
    ok = CSafeFile::IsWritableRegularFile(st, why);
  } else if (ok && !S_ISCHR(st.st_mode)) {
    why = "it is not a regular file";
    errno = EINVAL;
    ok = false;
  } else if (!ok) {
    why = strerror(errno);
  }
  const int fileFlags = ok ? ::fcntl(fd, F_GETFL) : -1;
  if (ok && (fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0)) {
    why = strerror(errno);
    ok = false;
  }
  if (!ok) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

ILogSink::~ILogSink() = default;

struct __attribute__((visibility("hidden"))) CLogMessage::Impl {
  // Three locks, so that threads that log at once do not wait for each other's writes: the log
  // file is written under the shared side of fileLock (each line is one append to a regular
  // file, which the kernel keeps whole), while opening, rotating and closing it take the
  // exclusive side; standard error, which may be a pipe where concurrent long writes could
  // interleave, is written under stderrLock; the extra sinks are called under lock, one at a
  // time.
  CStdMutex lock;
  CStdMutex stderrLock;  // serializes the writes to standard error
  CStdSharedMutex fileLock;
  std::atomic<int> nStderrLevel{VEK_LOG_WARN};
  std::atomic<int> nFileLevel{0};                       // 0 while no file is open
  std::atomic<int> nSinkLevel{0};                       // highest threshold among the extra sinks
  std::atomic<bool> bStderrJournal{StderrIsJournal()};  // lines on standard error start with "<N>"
  int nFileFd VEK_GUARDED_BY(fileLock) = -1;
  uint64_t nFileGeneration VEK_GUARDED_BY(fileLock) = 0;  // grows with every open and close
  bool bFileIsRegular VEK_GUARDED_BY(fileLock) = true;    // a regular file cannot raise SIGPIPE
  std::string strFilePath VEK_GUARDED_BY(fileLock);
  std::atomic<uint64_t> nFileSize{0};
  uint64_t nFileMaxBytes VEK_GUARDED_BY(fileLock) = 0;
  unsigned nFileMaxFiles VEK_GUARDED_BY(fileLock) = 0;
  std::vector<ILogSink*> vecSinks VEK_GUARDED_BY(lock);

  void RecomputeSinkLevel() VEK_REQUIRES(lock) {
    int level = 0;
    for (ILogSink* sink : vecSinks) {
      int l = sink->GetLevel();
      if (l > level) level = l;
    }
    nSinkLevel.store(level, std::memory_order_relaxed);
  }

  // Takes fd as the log file.
  void UseFile(int fd) VEK_REQUIRES(fileLock) {
    struct stat st;
    bFileIsRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    nFileFd = fd;
    ++nFileGeneration;
  }

  void CloseFile() VEK_REQUIRES(fileLock) {
    if (nFileFd >= 0) ::close(nFileFd);
    nFileFd = -1;
    ++nFileGeneration;
    nFileLevel.store(0, std::memory_order_relaxed);
  }

  // Moves path to path.1, path.1 to path.2, ..., dropping the oldest, and starts a new file.
  // Called when the next line would take the file beyond its cap; false, with errno, when the
  // new file cannot be opened.
  bool Rotate() VEK_REQUIRES(fileLock) {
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
    nFileSize = 0;
    // The old file was renamed away: anything at the name now was put there since.
    std::string why;
    const int fd = OpenLogFile(strFilePath, why);
    if (fd < 0) return false;
    UseFile(fd);
    return true;
  }

  void WriteStderr(int level, const std::string& line, std::vector<std::string>& failures)
      VEK_EXCLUDES(stderrLock) {
    if (level > nStderrLevel.load(std::memory_order_relaxed)) return;
    CStdLock guard(stderrLock);
    if (level > nStderrLevel.load(std::memory_order_relaxed)) return;  // dropped meanwhile
    int error = 0;
    if (bStderrJournal.load(std::memory_order_relaxed)) {
      // The journal stamps each line with its own time and files it at the priority: the line
      // starts at its thread id.
      const size_t tid = line.find(kThreadIdMark);
      std::string prefixed = std::string("<") + JournalPriority(level) + ">";
      prefixed.append(line, tid == std::string::npos ? 0 : tid, std::string::npos);
      error = WriteAllWithoutSigpipe(STDERR_FILENO, prefixed.data(), prefixed.size());
    } else {
      error = WriteAllWithoutSigpipe(STDERR_FILENO, line.data(), line.size());
    }
    if (error != 0) {
      nStderrLevel.store(0, std::memory_order_relaxed);
      failures.push_back("standard error failed (" + ErrorText(error) +
                         "): no more log lines go there");
    }
  }

  // The log file failed with error on the file of generation: closed and reported once.
  void FailFile(uint64_t generation, int error, std::vector<std::string>& failures)
      VEK_REQUIRES(fileLock) {
    if (nFileGeneration != generation || nFileFd < 0) return;  // replaced or closed meanwhile
    const std::string path = strFilePath;
    CloseFile();
    failures.push_back("log file " + path + " failed (" + ErrorText(error) +
                       "): closed, no more log lines go there");
  }

  void WriteFile(int level, const std::string& line, std::vector<std::string>& failures)
      VEK_EXCLUDES(fileLock) {
    if (level > nFileLevel.load(std::memory_order_relaxed)) return;
    {
      CStdSharedLock shared(fileLock);
      if (nFileFd < 0) return;
      const uint64_t size = nFileSize.load(std::memory_order_relaxed);
      const bool rotate = nFileMaxBytes > 0 && size > 0 && size + line.size() > nFileMaxBytes;
      if (!rotate && bFileIsRegular) {
        const int error = WriteAll(nFileFd, line.data(), line.size());
        if (error == 0) {
          nFileSize.fetch_add(line.size(), std::memory_order_relaxed);
          return;
        }
        const uint64_t generation = nFileGeneration;
        shared.Unlock();
        CStdExclusiveLock exclusive(fileLock);
        FailFile(generation, error, failures);
        return;
      }
    }
    // A rotation, or a destination that is not a regular file: one writer at a time.
    CStdExclusiveLock exclusive(fileLock);
    if (nFileFd < 0) return;
    int error = 0;
    const uint64_t size = nFileSize.load(std::memory_order_relaxed);
    if (nFileMaxBytes > 0 && size > 0 && size + line.size() > nFileMaxBytes && !Rotate()) {
      error = errno;
    } else {
      error = bFileIsRegular ? WriteAll(nFileFd, line.data(), line.size())
                             : WriteAllWithoutSigpipe(nFileFd, line.data(), line.size());
      if (error == 0) nFileSize.fetch_add(line.size(), std::memory_order_relaxed);
    }
    if (error != 0) FailFile(nFileGeneration, error, failures);
  }

  // Hands one finished line to the sinks whose threshold takes its level. A sink
  // that throws is dropped here and the reason appended to failures. record holds everything
  // but its source name and text; the sinks' copy of those two is made (from line, whose text
  // starts at textStart) only when some sink takes the record.
  void DeliverToSinksLocked(LogRecord& record, const char* source, const std::string& line,
                            size_t textStart, std::vector<std::string>& failures)
      VEK_REQUIRES(lock) {
    const int level = record.eLevel;
    bool bFilled = false;
    for (auto it = vecSinks.begin(); it != vecSinks.end();) {
      ILogSink* sink = *it;
      if (level > sink->GetLevel()) {
        ++it;
        continue;
      }
      if (!bFilled) {
        bFilled = true;
        try {
          record.strSource = source != nullptr ? source : "";
          record.strText.assign(line, textStart, std::string::npos);
        } catch (...) {
          return;  // out of memory: the sinks lose this record
        }
      }
      try {
        sink->Write(record, line);
        ++it;
      } catch (...) {
        // The logger and the caller carry on without it.
        it = vecSinks.erase(it);
        RecomputeSinkLevel();
        failures.push_back("a log sink failed (it threw): removed, no more log lines go there");
      }
    }
  }

  // Hands one finished line to every destination whose threshold takes its level. A
  // destination that fails is dropped and the reason appended to failures.
  void Deliver(LogRecord& record, const char* source, std::string& line, size_t textStart,
               std::vector<std::string>& failures) VEK_EXCLUDES(lock) {
    const int level = record.eLevel;
    // The line break is appended for the descriptors only; sinks get the line without it.
    line.push_back('\n');
    WriteStderr(level, line, failures);
    WriteFile(level, line, failures);
    line.pop_back();
    if (level <= nSinkLevel.load(std::memory_order_relaxed)) {
      CStdLock guard(lock);
      DeliverToSinksLocked(record, source, line, textStart, failures);
    }
  }

  void Dispatch(LogRecord& record, const char* source, std::string& line, size_t textStart) {
    std::vector<std::string> failures;
    Deliver(record, source, line, textStart, failures);
    // Each failed destination is already dropped, so the notices end: every destination fails
    // at most once.
    for (size_t i = 0; i < failures.size(); ++i) {
      LogRecord notice;
      std::string noticeLine;
      const std::string text = failures[i];
      const size_t start = BuildRecord(VEK_LOG_ERROR, kLogSource, __LINE__, text.data(),
                                       text.size(), false, notice, noticeLine);
      Deliver(notice, kLogSource, noticeLine, start, failures);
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
    const char* name = source ? source : "";
    const size_t textStart = BuildRecord(level, name, line, raw, rawSize, bRawWasCut, record, text);
    m_pImpl->Dispatch(record, name, text, textStart);
  } catch (...) {
    // Out of memory while logging: the record is lost, the caller is not.
  }
}

void CLogMessage::WriteLogMessage(const std::string& text, VekLogLevel level) {
  if (!IsEnabled(level)) return;
  try {
    LogRecord record;
    std::string line;
    const size_t textStart =
        BuildRecord(level, nullptr, 0, text.data(), text.size(), false, record, line);
    m_pImpl->Dispatch(record, nullptr, line, textStart);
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
      CStdExclusiveLock guard(m_pImpl->fileLock);
      m_pImpl->CloseFile();
      m_pImpl->strFilePath.clear();
      return true;
    }
    std::string why;
    int fd = OpenLogFile(path, why);
    if (fd < 0) {
      VEK_LOG(VEK_LOG_ERROR, "cannot open log file %s: %s", path.c_str(), why.c_str());
      return false;
    }
    struct stat st;
    uint64_t size = (::fstat(fd, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
    CStdExclusiveLock guard(m_pImpl->fileLock);
    if (m_pImpl->nFileFd >= 0) ::close(m_pImpl->nFileFd);
    m_pImpl->UseFile(fd);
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
    CStdLock guard(m_pImpl->lock);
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
  CStdLock guard(m_pImpl->lock);
  auto& sinks = m_pImpl->vecSinks;
  for (auto it = sinks.begin(); it != sinks.end(); ++it) {
    if (*it == sink) {
      sinks.erase(it);
      break;
    }
  }
  m_pImpl->RecomputeSinkLevel();
}

bool CLogMessage::IsStderrJournal() const {
  return m_pImpl->bStderrJournal.load(std::memory_order_relaxed);
}

void CLogMessage::ConfigureFromEnvironment() {
  m_pImpl->bStderrJournal.store(StderrIsJournal(), std::memory_order_relaxed);
  auto readLevel = [](const char* name, int& out) {
    const char* value = getenv(name);
    return value != nullptr && *value != '\0' && ParseLevel(value, out);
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
