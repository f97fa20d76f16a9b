// The POSIX layer of every library (PosixIo.h): the loops against scripted system calls (short
// transfers, signals, failures, the end of a file), then the descriptor forms on real pipes and
// files, with a real signal interrupting a blocked read.
#include "PosixIo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace posixio = vek::posixio;

namespace {

// One step of a scripted system call: bytes moved, or -1 with the errno to report.
struct Step {
  ssize_t result;
  int error;
};

// A read(2)- or write(2)-like call that plays its steps in order and records what it was asked.
class ScriptedCall {
 public:
  explicit ScriptedCall(std::vector<Step> steps) : m_steps(steps.begin(), steps.end()) {}
  ssize_t operator()(size_t length) {
    m_asked.push_back(length);
    if (m_steps.empty()) return 0;
    const Step step = m_steps.front();
    m_steps.pop_front();
    if (step.result < 0) errno = step.error;
    return step.result;
  }
  const std::vector<size_t>& Asked() const { return m_asked; }

 private:
  std::deque<Step> m_steps;
  std::vector<size_t> m_asked;
};

constexpr Step kSignal = {-1, EINTR};

struct LoopCase {
  const char* name;
  std::vector<Step> steps;
  bool ok;
  size_t moved;               // bytes the loop reports (reads) or handed over (writes)
  int error;                  // errno after a failure
  std::vector<size_t> asked;  // the length of every call, in order
};

// What a loop reported (ok, bytes moved, errno right after it) against the case, and the calls
// it made.
void ExpectOutcome(const LoopCase& c, bool ok, size_t moved, const ScriptedCall& call) {
  const int error = errno;
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(moved, c.moved);
  if (!c.ok) {
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(call.Asked(), c.asked);
}

TEST(PosixIoTest, ReadLoopFillsTheBufferAcrossShortReadsAndSignals) {
  const std::vector<LoopCase> cases = {
      {"all at once", {{8, 0}}, true, 8, 0, {8}},
      {"short reads", {{3, 0}, {4, 0}, {1, 0}}, true, 8, 0, {8, 5, 1}},
      {"a signal before any byte", {kSignal, {8, 0}}, true, 8, 0, {8, 8}},
      {"a signal between parts", {{5, 0}, kSignal, kSignal, {3, 0}}, true, 8, 0, {8, 3, 3, 3}},
      {"the end of the file first", {{5, 0}, {0, 0}}, true, 5, 0, {8, 3}},
      {"an empty file", {{0, 0}}, true, 0, 0, {8}},
      {"a failure after a part", {{2, 0}, {-1, EIO}}, false, 2, EIO, {8, 6}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCall call(c.steps);
    char buffer[8];
    size_t got = 99;
    errno = 0;
    const bool ok = posixio::ReadLoop(buffer, sizeof(buffer), got,
                                      [&](char*, size_t length) { return call(length); });
    ExpectOutcome(c, ok, got, call);
  }
}

TEST(PosixIoTest, WriteLoopHandsOverEveryByteOrSaysWhyNot) {
  const std::vector<LoopCase> cases = {
      {"all at once", {{8, 0}}, true, 8, 0, {8}},
      {"short writes", {{3, 0}, {4, 0}, {1, 0}}, true, 8, 0, {8, 5, 1}},
      {"a signal between parts", {{5, 0}, kSignal, {3, 0}}, true, 8, 0, {8, 3, 3}},
      {"a descriptor that takes nothing", {{3, 0}, {0, 0}}, false, 3, EIO, {8, 5}},
      {"a full disk", {{6, 0}, {-1, ENOSPC}}, false, 6, ENOSPC, {8, 2}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCall call(c.steps);
    size_t handed = 0;
    errno = 0;
    const bool ok = posixio::WriteLoop("12345678", 8, [&](const char*, size_t length) {
      const ssize_t n = call(length);
      if (n > 0) handed += static_cast<size_t>(n);
      return n;
    });
    ExpectOutcome(c, ok, handed, call);
  }
}

TEST(PosixIoTest, RetryOnSignalRepeatsOnlyInterruptedCalls) {
  ScriptedCall interrupted({kSignal, kSignal, {4, 0}});
  EXPECT_EQ(posixio::RetryOnSignal([&] { return interrupted(1); }), 4);
  EXPECT_EQ(interrupted.Asked().size(), 3u);

  ScriptedCall failed({{-1, EACCES}, {4, 0}});
  EXPECT_EQ(posixio::RetryOnSignal([&] { return failed(1); }), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(failed.Asked().size(), 1u);
}

// A pipe whose both ends close with the object.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals.fetch_add(1); }

// SIGUSR1 interrupts the system calls of the thread it is sent to (no SA_RESTART) while the
// object lives.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(::sigaction(SIGUSR1, &action, &m_previous), 0);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &m_previous, nullptr); }

 private:
  struct sigaction m_previous;
};

TEST(PosixIoTest, ReadFullWaitsOutSignalsAndShortWritesOfAPipe) {
  InterruptingSignal signal;
  Pipe pipe;
  std::string received(10, '\0');
  size_t got = 0;
  bool ok = false;
  int error = 0;
  std::thread reader([&] {
    ok = posixio::ReadFull(pipe.fds[0], &received[0], received.size(), got);
    error = errno;
  });
  const pthread_t readerThread = reader.native_handle();
  // Signals at the blocked reader, with the data in three parts between them.
  const char* parts[] = {"abc", "defg", "hij"};
  for (const char* part : parts) {
    for (int i = 0; i < 3; ++i) {
      pthread_kill(readerThread, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(posixio::WriteAll(pipe.fds[1], part, std::strlen(part)));
  }
  reader.join();
  EXPECT_TRUE(ok) << std::strerror(error);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(received, "abcdefghij");
  EXPECT_GT(g_signals.load(), 0);
}

TEST(PosixIoTest, WriteAllWaitsOutSignalsWhileAPipeIsFull) {
  InterruptingSignal signal;
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096), 0);
  const std::string sent(256 * 1024, 'x');
  bool ok = false;
  std::thread writer([&] {
    ok = posixio::WriteAll(pipe.fds[1], sent.data(), sent.size());
    pipe.CloseWrite();
  });
  for (int i = 0; i < 5; ++i) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string received;
  EXPECT_TRUE(posixio::ReadToEnd(pipe.fds[0], received));
  writer.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_EQ(received, sent);
}

TEST(PosixIoTest, ReadsAndWritesReportTheErrorOfTheCall) {
  size_t got = 7;
  char byte = 0;
  EXPECT_FALSE(posixio::ReadSome(-1, &byte, 1, got));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(posixio::PReadFull(-1, &byte, 1, 0, got));
  EXPECT_EQ(errno, EBADF);
  std::string out;
  EXPECT_FALSE(posixio::ReadToEnd(-1, out));
  EXPECT_EQ(errno, EBADF);

  // A pipe without a reader: EPIPE, with SIGPIPE ignored for the write.
  Pipe pipe;
  pipe.CloseRead();
  struct sigaction ignore, previous;
  std::memset(&ignore, 0, sizeof(ignore));
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  EXPECT_FALSE(posixio::WriteAll(pipe.fds[1], "x", 1));
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &previous, nullptr);

  EXPECT_EQ(posixio::OpenRetry("/nonexistent-nivex/file", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(PosixIoTest, PositionedReadsAndWritesLeaveThePositionAlone) {
  nivextest::TempDir dir;
  const int fd = posixio::OpenRetry(dir.File("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(posixio::WriteAll(fd, "0123456789", 10));
  ASSERT_TRUE(posixio::PWriteAll(fd, "AB", 2, 3));
  char buffer[8] = {};
  size_t got = 0;
  ASSERT_TRUE(posixio::PReadFull(fd, buffer, sizeof(buffer), 4, got));
  EXPECT_EQ(std::string(buffer, got), "B56789");  // ends at the end of the file
  ASSERT_TRUE(posixio::PReadSome(fd, buffer, 3, 0, got));
  EXPECT_EQ(std::string(buffer, got), "012");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 10);
  EXPECT_TRUE(posixio::Close(fd));
}

TEST(PosixIoTest, ReadToEndAppendsUpToTheCap) {
  nivextest::TempDir dir;
  const std::string content(10000, 'c');
  const std::string path = dir.Write("f", content);
  struct Case {
    const char* name;
    uint64_t cap;
    uint64_t hint;
    bool ok;
    size_t kept;  // bytes behind the prefix afterwards
  };
  const std::vector<Case> cases = {
      {"no cap, no hint", UINT64_MAX, 0, true, 10000},
      {"the right hint", UINT64_MAX, 10000, true, 10000},
      {"a hint too small (the file grew)", UINT64_MAX, 10, true, 10000},
      {"a cap at the size", 10000, 10000, true, 10000},
      {"a cap below the size", 9999, 0, false, 10000},
      {"a small cap", 100, 0, false, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = posixio::OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> out = {'p'};
    errno = 0;
    EXPECT_EQ(posixio::ReadToEnd(fd, out, c.cap, c.hint), c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, EFBIG);
    }
    ASSERT_EQ(out.size(), 1 + c.kept);
    EXPECT_EQ(out[0], 'p');
    EXPECT_EQ(out.back(), 'c');
    ::close(fd);
  }
}

}  // namespace
