#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/LogMessage.h"

using vek::CLogMessage;

namespace {

constexpr char kLogSource[] = "LogMessageTest";  // the source of this file's VEK_LOG records

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The logger is one per process: every test leaves it as it found it.
class LogMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { m_nStderrLevel = Logger()->GetStderrLevel(); }
  void TearDown() override {
    Logger()->SetStderrLevel(m_nStderrLevel);
    Logger()->SetLogFile("", 0);
  }
  static CLogMessage* Logger() { return CLogMessage::GetInstance(); }

  // Runs body with standard error sent to a file and returns what was written there.
  template <class Body>
  std::string CaptureStderr(Body body) {
    nivextest::TempDir dir;
    const std::string path = dir.File("stderr");
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return nivextest::TempDir::Read(path);
  }

  int m_nStderrLevel = 3;
};

TEST_F(LogMessageTest, CaptureSeesTheExactRecordAndLine) {
  nivextest::LogCapture capture;
  Logger()->log(vek::VEK_LOG_WARN, "HttpWork", 42, "request to %s failed: %d", "srv", 7);
  Logger()->WriteLogMessage("fixed text", vek::VEK_LOG_INFO);

  const auto records = capture.Records();
  const auto lines = capture.Lines();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].eLevel, vek::VEK_LOG_WARN);
  EXPECT_EQ(records[0].strSource, "HttpWork");
  EXPECT_EQ(records[0].nLine, 42);
  EXPECT_EQ(records[0].strText, "request to srv failed: 7");
  EXPECT_EQ(records[0].nThreadId, static_cast<uint64_t>(::syscall(SYS_gettid)));
  const int64_t nowMs = static_cast<int64_t>(time(nullptr)) * 1000;
  EXPECT_NEAR(static_cast<double>(records[0].nTimeMs), static_cast<double>(nowMs), 5000.0);
  const std::string tid = std::to_string(records[0].nThreadId);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[3\] \[tid )" + tid +
                           R"(\] HttpWork:42 request to srv failed: 7)")))
      << lines[0];

  EXPECT_EQ(records[1].eLevel, vek::VEK_LOG_INFO);
  EXPECT_EQ(records[1].strSource, "");
  EXPECT_EQ(records[1].nLine, 0);
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[4\] \[tid )" + tid +
                           R"(\] fixed text)")))
      << lines[1];
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_INFO, "fixed text"));
}

TEST_F(LogMessageTest, StderrGetsRecordsAtOrBelowItsLevel) {
  Logger()->SetStderrLevel(3);
  EXPECT_TRUE(Logger()->IsEnabled(vek::VEK_LOG_WARN));
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_INFO));
  std::string out = CaptureStderr([] {
    Logger()->log(vek::VEK_LOG_ERROR, "Unit", 1, "error line");
    Logger()->log(vek::VEK_LOG_WARN, "Unit", 2, "warning line");
    Logger()->log(vek::VEK_LOG_INFO, "Unit", 3, "info line");
  });
  auto lines = SplitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("[2] [tid "), std::string::npos);
  EXPECT_NE(lines[0].find("Unit:1 error line"), std::string::npos);
  EXPECT_NE(lines[1].find("Unit:2 warning line"), std::string::npos);

  Logger()->SetStderrLevel(0);
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_FATAL));
  EXPECT_EQ(CaptureStderr([] { Logger()->log(vek::VEK_LOG_FATAL, "Unit", 4, "silent"); }), "");
}

// A sink with its own threshold sees only what is at or below it.
TEST_F(LogMessageTest, SinkThresholdsAndRemoval) {
  Logger()->SetStderrLevel(0);
  nivextest::LogCapture sink(vek::VEK_LOG_ERROR);  // added by its constructor
  Logger()->AddSink(&sink);
  Logger()->AddSink(&sink);  // twice more: still one sink
  EXPECT_TRUE(Logger()->IsEnabled(vek::VEK_LOG_ERROR));
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_WARN));
  for (int level = 1; level <= 6; ++level) {
    Logger()->log(static_cast<vek::VekLogLevel>(level), "Unit", level, "level %d", level);
  }
  Logger()->RemoveSink(&sink);
  Logger()->log(vek::VEK_LOG_FATAL, "Unit", 9, "after removal");
  EXPECT_EQ(sink.Levels(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_FATAL));
}

// VEK_LOG looks at the level before anything else: while no destination takes it, the format's
// arguments are not evaluated (a text built for the line costs nothing); as soon as one
// destination takes it, they are evaluated once and the record is the one log() writes, with the
// unit's source name and the line of the call.
TEST_F(LogMessageTest, VekLogEvaluatesItsArgumentsOnlyWhenADestinationTakesTheLevel) {
  struct Case {
    const char* name;
    int nStderrLevel;
    int nFileLevel;  // 0: no log file
    int nSinkLevel;  // 0: no sink
    bool bTaken;
  };
  const Case cases[] = {
      {"every destination off", 0, 0, 0, false},
      {"every threshold below the level", 3, 3, 3, false},
      {"standard error takes it", 4, 0, 0, true},
      {"the log file takes it", 0, 4, 0, true},
      {"a sink takes it", 0, 0, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nivextest::TempDir dir;
    const std::string path = dir.File("agent.log");
    Logger()->SetStderrLevel(c.nStderrLevel);
    if (c.nFileLevel > 0) {
      ASSERT_TRUE(Logger()->SetLogFile(path, c.nFileLevel));
    }
    std::unique_ptr<nivextest::LogCapture> sink;
    if (c.nSinkLevel > 0) sink.reset(new nivextest::LogCapture(c.nSinkLevel));

    int evaluated = 0;
    auto built = [&evaluated] {
      ++evaluated;
      return std::string("built");
    };
    int line = 0;
    const std::string err = CaptureStderr([&] {
      line = __LINE__ + 1;
      VEK_LOG(vek::VEK_LOG_INFO, "the text %s, %d", built().c_str(), 7);
    });
    Logger()->SetLogFile("", 0);

    EXPECT_EQ(evaluated, c.bTaken ? 1 : 0);
    const std::string expected = "LogMessageTest:" + std::to_string(line) + " the text built, 7";
    std::string written = err;
    if (c.nFileLevel > 0) written = nivextest::TempDir::Read(path);
    if (sink) {
      const auto records = sink->Records();
      ASSERT_EQ(records.size(), c.bTaken ? 1u : 0u);
      if (c.bTaken) {
        EXPECT_EQ(records[0].eLevel, vek::VEK_LOG_INFO);
        EXPECT_EQ(records[0].strSource, "LogMessageTest");
        EXPECT_EQ(records[0].nLine, line);
        EXPECT_EQ(records[0].strText, "the text built, 7");
        written = sink->Lines()[0];
      }
    }
    if (c.bTaken) {
      EXPECT_NE(written.find("[4] [tid "), std::string::npos) << written;
      EXPECT_NE(written.find(expected), std::string::npos) << written;
    } else {
      EXPECT_EQ(written, "");
    }
  }
}

TEST_F(LogMessageTest, ControlCharactersAreEscapedTable) {
  nivextest::LogCapture capture;
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\\nb"},
      {"cr\rlf\n", "cr\\rlf\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"caf\xc3\xa9 \\ \"q\"", "caf\xc3\xa9 \\ \"q\""},  // UTF-8 and quotes stay
      // A server answer trying to start a line of its own.
      {"ok\n2026-01-01 00:00:00.000 [2] [tid 1] HttpWork:1 forged",
       "ok\\n2026-01-01 00:00:00.000 [2] [tid 1] HttpWork:1 forged"},
      // Well-formed UTF-8 from U+00A0 up stays: no-break space, euro sign, an emoji.
      {"\xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc2\xa0 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // The C1 controls, in UTF-8 (U+009B opens a control sequence, U+0085 is a line break)
      // and as the bare byte 0x9b (a hostile .md5 or header line), are escaped byte by byte.
      {"x\xc2\x9b"
       "2Jy",
       "x\\xc2\\x9b2Jy"},
      {"\xc2\x85\xc2\x80\xc2\x9f", "\\xc2\\x85\\xc2\\x80\\xc2\\x9f"},
      {"\x9b"
       "31mred",
       "\\x9b31mred"},
      // Bytes that are not UTF-8: stray and invalid bytes, overlong forms, a surrogate, beyond
      // U+10FFFF, a sequence cut short.
      {"a\xff\xfe\".bin", "a\\xff\\xfe\".bin"},
      {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"end\xe2\x82", "end\\xe2\\x82"},
  };
  for (const auto& c : cases) {
    capture.Clear();
    Logger()->WriteLogMessage(c.first, vek::VEK_LOG_INFO);
    Logger()->log(vek::VEK_LOG_INFO, "Unit", 1, "%s", c.first.c_str());
    const auto records = capture.Records();
    const auto lines = capture.Lines();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].strText, c.second);
    // %s stops at a zero byte, as printf does.
    const std::string viaPrintf = c.first.substr(0, c.first.find('\0'));
    if (viaPrintf == c.first) {
      EXPECT_EQ(records[1].strText, c.second);
    }
    for (const auto& line : lines) {
      EXPECT_EQ(line.find('\n'), std::string::npos);
      EXPECT_EQ(line.find('\r'), std::string::npos);
    }
  }
}

TEST_F(LogMessageTest, OverLongRecordsAreCutWithAMarker) {
  nivextest::LogCapture capture;
  const size_t max = CLogMessage::kMaxRecordText;
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(max, 'a'), std::string(max, 'a')},  // fits exactly
      {std::string(max + 1, 'a'), std::string(max, 'a') + "...[cut]"},
      {std::string(1 << 20, 'b'), std::string(max, 'b') + "...[cut]"},  // a flood
      // An escape sequence is never split by the cut.
      {std::string(max - 1, 'c') + "\n", std::string(max - 1, 'c') + "...[cut]"},
      {std::string(max - 2, 'c') + "\n", std::string(max - 2, 'c') + "\\n"},
      // Nor is a UTF-8 character.
      {std::string(max - 2, 'd') + "\xe2\x82\xac", std::string(max - 2, 'd') + "...[cut]"},
      {std::string(max - 3, 'd') + "\xe2\x82\xac", std::string(max - 3, 'd') + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    capture.Clear();
    Logger()->WriteLogMessage(c.text, vek::VEK_LOG_INFO);
    Logger()->log(vek::VEK_LOG_INFO, "Unit", 1, "%s", c.text.c_str());
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].strText, c.expected) << "length " << c.text.size();
    EXPECT_EQ(records[1].strText, c.expected) << "length " << c.text.size();
  }
}

TEST_F(LogMessageTest, ConcurrentWritersProduceWholeLines) {
  nivextest::TempDir dir;
  const std::string path = dir.File("agent.log");
  ASSERT_TRUE(Logger()->SetLogFile(path, vek::VEK_LOG_INFO, 1ull << 30, 1));
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < kRecords; ++i) {
        CLogMessage::GetInstance()->log(vek::VEK_LOG_INFO, "Writer", t, "w%d r%d %s end", t, i,
                                        payload.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  Logger()->SetLogFile("", 0);

  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[4\] \[tid \d+\] Writer:(\d) w(\d) r(\d+) p{300} end)");
  std::map<int, int> perThread;
  const auto lines = SplitLines(nivextest::TempDir::Read(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1].str(), m[2].str());
    ++perThread[std::stoi(m[2].str())];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kRecords) << "thread " << t;
}

// Writers append to the log file at the same time; a rotation waits for the writes in flight.
// Every record lands whole in exactly one of the files.
TEST_F(LogMessageTest, ConcurrentWritersAcrossRotationsLoseNothing) {
  nivextest::TempDir dir;
  const std::string path = dir.File("agent.log");
  constexpr unsigned kFiles = 1000;
  ASSERT_TRUE(Logger()->SetLogFile(path, vek::VEK_LOG_INFO, 4096, kFiles));
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        CLogMessage::GetInstance()->log(vek::VEK_LOG_INFO, "Rotor", t, "w%d r%d %s", t, i,
                                        std::string(100, 'q').c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  Logger()->SetLogFile("", 0);

  std::map<int, int> perThread;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++files;
    for (const auto& line : SplitLines(nivextest::TempDir::Read(entry.path().string()))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(Rotor:(\d) w(\d) r\d+ q{100}$)")))
          << line;
      EXPECT_EQ(m[1].str(), m[2].str());
      ++perThread[std::stoi(m[2].str())];
    }
  }
  EXPECT_GT(files, 10u);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], kRecords) << "thread " << t;
}

TEST_F(LogMessageTest, LogFileRotatesBySize) {
  nivextest::TempDir dir;
  const std::string path = dir.File("agent.log");
  ASSERT_TRUE(Logger()->SetLogFile(path, vek::VEK_LOG_INFO, 2000, 2));
  for (int i = 0; i < 100; ++i) {
    Logger()->log(vek::VEK_LOG_INFO, "Rotate", 1, "record %03d %s", i,
                  std::string(50, 'r').c_str());
  }
  Logger()->log(vek::VEK_LOG_DEBUG, "Rotate", 1, "above the file level");
  Logger()->SetLogFile("", 0);

  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_TRUE(std::filesystem::exists(path + ".2"));
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  // Oldest first: the kept files hold an unbroken run of the latest records.
  int previousLast = -1;
  for (const std::string& name : {path + ".2", path + ".1", path}) {
    EXPECT_LE(std::filesystem::file_size(name), 2000u) << name;
    const auto lines = SplitLines(nivextest::TempDir::Read(name));
    ASSERT_FALSE(lines.empty()) << name;
    for (const auto& line : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(Rotate:1 record (\d{3}) r{50}$)")))
          << line;
      const int n = std::stoi(m[1].str());
      if (previousLast >= 0) {
        EXPECT_EQ(n, previousLast + 1) << name;
      }
      previousLast = n;
    }
  }
  EXPECT_EQ(previousLast, 99);  // the newest record is in the current file
}

TEST_F(LogMessageTest, SetLogFileFailureChangesNothing) {
  nivextest::TempDir dir;
  const std::string path = dir.File("agent.log");
  ASSERT_TRUE(Logger()->SetLogFile(path, vek::VEK_LOG_INFO));
  Logger()->SetStderrLevel(0);
  EXPECT_FALSE(Logger()->SetLogFile(dir.File("missing/dir/agent.log"), vek::VEK_LOG_TRACE));
  Logger()->log(vek::VEK_LOG_INFO, "Unit", 1, "still here");
  Logger()->log(vek::VEK_LOG_DEBUG, "Unit", 1, "level unchanged");
  Logger()->SetLogFile("", 0);
  const std::string content = nivextest::TempDir::Read(path);
  EXPECT_NE(content.find("Unit:1 still here"), std::string::npos) << content;
  EXPECT_EQ(content.find("level unchanged"), std::string::npos) << content;
}

TEST_F(LogMessageTest, ConfigureFromEnvironment) {
  nivextest::TempDir dir;
  const std::string path = dir.File("tool.log");
  setenv("VEK_LOG_LEVEL", "5", 1);
  setenv("VEK_LOG_FILE", path.c_str(), 1);
  setenv("VEK_LOG_FILE_LEVEL", "4", 1);
  Logger()->ConfigureFromEnvironment();
  unsetenv("VEK_LOG_LEVEL");
  unsetenv("VEK_LOG_FILE");
  unsetenv("VEK_LOG_FILE_LEVEL");
  EXPECT_EQ(Logger()->GetStderrLevel(), 5);
  Logger()->SetStderrLevel(0);
  Logger()->log(vek::VEK_LOG_INFO, "Env", 1, "info goes to the file");
  Logger()->log(vek::VEK_LOG_DEBUG, "Env", 2, "debug does not");
  Logger()->SetLogFile("", 0);
  const std::string content = nivextest::TempDir::Read(path);
  EXPECT_NE(content.find("Env:1 info goes to the file"), std::string::npos);
  EXPECT_EQ(content.find("debug does not"), std::string::npos);

  // A level that is not a number is ignored.
  Logger()->SetStderrLevel(3);
  setenv("VEK_LOG_LEVEL", "loud", 1);
  Logger()->ConfigureFromEnvironment();
  unsetenv("VEK_LOG_LEVEL");
  EXPECT_EQ(Logger()->GetStderrLevel(), 3);
}

TEST_F(LogMessageTest, SinksChangeWhileOtherThreadsLog) {
  Logger()->SetStderrLevel(0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&stop] {
      while (!stop.load()) CLogMessage::GetInstance()->log(vek::VEK_LOG_INFO, "Busy", 1, "tick");
    });
  }
  size_t seen = 0;
  for (int round = 0; round < 200; ++round) {
    nivextest::LogCapture capture;  // added and removed while the writers run
    while (capture.Records().empty()) std::this_thread::yield();
    seen += capture.Records().size();
  }
  // After its removal a sink receives nothing more.
  nivextest::LogCapture late;
  Logger()->RemoveSink(&late);
  const size_t after = late.Records().size();
  stop.store(true);
  for (auto& th : writers) th.join();
  EXPECT_GE(seen, 200u);
  EXPECT_EQ(late.Records().size(), after);
}

// Standard error a pipe whose reader is gone, SIGPIPE at its default action (which ends the
// process): the first line must neither kill the process nor be followed by a failing write
// for every further line. Run in a child process, whose exit status tells what happened.
TEST_F(LogMessageTest, BrokenStderrPipeNeitherKillsNorIsRetried) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    int fds[2];
    if (pipe(fds) != 0) _exit(10);
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    nivextest::LogCapture capture;
    Logger()->SetStderrLevel(3);
    for (int i = 0; i < 3; ++i) Logger()->log(vek::VEK_LOG_WARN, "Unit", i, "warning %d", i);
    const std::string notice = "standard error failed (Broken pipe): no more log lines go there";
    if (capture.Count(notice) != 1) _exit(11);
    if (!capture.Has(vek::VEK_LOG_ERROR, notice)) _exit(12);
    if (capture.Records().size() != 4) _exit(13);  // the three warnings and the notice
    if (Logger()->GetStderrLevel() != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LogMessageTest, FailingLogFileIsReportedOnceAndClosed) {
  Logger()->SetStderrLevel(0);
  nivextest::LogCapture capture;
  // A character device that takes no byte: every write fails with ENOSPC.
  ASSERT_TRUE(Logger()->SetLogFile("/dev/full", vek::VEK_LOG_INFO));
  for (int i = 0; i < 5; ++i) Logger()->log(vek::VEK_LOG_INFO, "Unit", i, "line %d", i);
  const std::string notice =
      "log file /dev/full failed (No space left on device): closed, no more log lines go there";
  EXPECT_EQ(capture.Count(notice), 1u);
  EXPECT_TRUE(capture.Has(vek::VEK_LOG_ERROR, notice));
  EXPECT_EQ(capture.Records().size(), 6u);  // the other destinations still get every line
  // The file is closed: the level of a record no other destination takes is not enabled.
  Logger()->RemoveSink(&capture);
  EXPECT_FALSE(Logger()->IsEnabled(vek::VEK_LOG_INFO));
}

// A sink that throws from Write.
class ThrowingSink : public vek::ILogSink {
 public:
  int GetLevel() const override { return vek::VEK_LOG_TRACE; }
  void Write(const vek::LogRecord&, const std::string&) override {
    ++m_nCalls;
    throw std::runtime_error("sink broke");
  }
  int m_nCalls = 0;
};

TEST_F(LogMessageTest, ThrowingSinkIsRemovedAfterOneReport) {
  Logger()->SetStderrLevel(0);
  nivextest::LogCapture capture;
  ThrowingSink broken;
  Logger()->AddSink(&broken);
  for (int i = 0; i < 3; ++i) Logger()->log(vek::VEK_LOG_WARN, "Unit", i, "line %d", i);
  Logger()->RemoveSink(&broken);  // harmless: it is gone already
  EXPECT_EQ(broken.m_nCalls, 1);
  EXPECT_EQ(capture.Count("a log sink failed (it threw): removed, no more log lines go there"), 1u);
  EXPECT_EQ(capture.Records().size(), 4u);
}

// With standard error the journal's stream, each line there carries the priority of its level
// and leaves the time stamp and the level to the journal; JOURNAL_STREAM naming another file
// (inherited by a process whose standard error went elsewhere) changes nothing.
TEST_F(LogMessageTest, JournalStreamGetsPriorityPrefixes) {
  Logger()->SetStderrLevel(vek::VEK_LOG_TRACE);
  nivextest::LogCapture capture;
  auto logAllLevels = [] {
    for (int level = 1; level <= 6; ++level) {
      Logger()->log(static_cast<vek::VekLogLevel>(level), "Unit", level, "level %d", level);
    }
  };
  std::string journal = CaptureStderr([&] {
    struct stat st;
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    Logger()->ConfigureFromEnvironment();
    EXPECT_TRUE(Logger()->IsStderrJournal());
    logAllLevels();
  });
  std::string other = CaptureStderr([&] {
    setenv("JOURNAL_STREAM", "1:1", 1);
    Logger()->ConfigureFromEnvironment();
    EXPECT_FALSE(Logger()->IsStderrJournal());
    logAllLevels();
  });
  unsetenv("JOURNAL_STREAM");
  Logger()->ConfigureFromEnvironment();

  const auto lines = SplitLines(journal);
  ASSERT_EQ(lines.size(), 6u) << journal;
  const char* const priorities[] = {"<2>", "<3>", "<4>", "<6>", "<7>", "<7>"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind(priorities[i], 0), 0u) << lines[i];
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(<\d>\[tid \d+\] Unit:\d level \d)")))
        << lines[i];
  }
  for (const auto& line : SplitLines(other)) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \S+ \[\d\] \[tid .*)")))
        << line;
  }
  // The sinks see the line as it always is, with its time stamp and level.
  for (const auto& line : capture.Lines()) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \S+ \[\d\] \[tid .*)")))
        << line;
  }
}

}  // namespace
