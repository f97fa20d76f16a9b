// A hostile server: bodies that never end, ".md5" companions that never end, and sizes far
// beyond anything real (a Content-Length of 2^62 for an answer into memory, a Content-Range
// total of 2^62 for the ranged and the resumable download), for every kind of transfer. Each
// call must fail within its time limit plus a second, leave the out string or the target as it
// was (the resumable download may keep only true bytes), and keep its memory bounded: the peak
// resident memory of the process during the call is measured and must stay far below what an
// unbounded read of the server's stream would reach in that time.
//
// The peak is the kernel's high-water mark (VmHWM), reset before each call through
// /proc/self/clear_refs, so it is the peak of that one call. The engine's limit for answers in
// memory is set to 4 MiB here (SetMaxBodyBytes on the engine the HTTP work uses), which keeps
// the calls fast; the 256 MiB default is shown separately, by a claim just above it, without
// allocating it.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostileSupport.h"
#include "LoopbackListener.h"
#include "Singleton.h"
#include "rig/HttpTestServer.h"
#include "vek/HttpUtil.h"

namespace nivextest {
namespace {

constexpr uint64_t kTestMaxBody = 4ull << 20;
constexpr uint32_t kTimeoutMs = 1500;
// What one bounded call may add to the process's peak: the 4 MiB answer with its growth, the
// transfer buffers, the sanitizers' quarantine (ThreadSanitizer's shadow of every byte touched
// doubles it). An unbounded read of the loopback stream passes it within a fraction of the time
// limit: it reaches 1 to 2 GiB in 1.5 s, also under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#define HOSTILE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HOSTILE_TEST_TSAN 1
#endif
#endif
#if defined(HOSTILE_TEST_TSAN)
constexpr uint64_t kMaxGrowthKiB = 128 * 1024;
#else
constexpr uint64_t kMaxGrowthKiB = 64 * 1024;
#endif
constexpr const char kHugeTotal[] = "4611686018427387904";  // 2^62
// An endless body that goes into a file is paced, so the disk sees tens of MiB, not gigabytes;
// one that goes into memory comes as fast as the client reads it.
constexpr uint64_t kFilePace = 16ull << 20;

// The process's peak resident memory from Reset() on, in KiB.
class CPeakMemory {
 public:
  bool Reset() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear) return false;
    m_nStart = Read("VmRSS:");
    return m_nStart > 0 && Read("VmHWM:") <= m_nStart + 1024;
  }
  uint64_t GrowthKiB() const {
    const uint64_t peak = Read("VmHWM:");
    return peak > m_nStart ? peak - m_nStart : 0;
  }

 private:
  static uint64_t Read(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size()));
    }
    return 0;
  }
  uint64_t m_nStart = 0;
};

std::string OctetHead(int status, const std::string& more = "") {
  const char* text = status == 206 ? "Partial Content" : "OK";
  return "HTTP/1.1 " + std::to_string(status) + " " + text +
         "\r\nContent-Type: application/octet-stream\r\n" + more;
}

// Parses "bytes=a-b" or "bytes=a-" (last -1); false when range is none of them.
bool ParseRange(const std::string& range, uint64_t& first, int64_t& last) {
  if (range.compare(0, 6, "bytes=") != 0) return false;
  const size_t dash = range.find('-', 6);
  if (dash == std::string::npos || dash == 6) return false;
  first = std::stoull(range.substr(6, dash - 6));
  last = dash + 1 < range.size() ? std::stoll(range.substr(dash + 1)) : -1;
  return true;
}

// A 206 answer with the pattern's bytes first..end and total as the Content-Range total (a
// number, or a claim such as 2^62).
HostileAnswer PartialAnswer(uint64_t first, uint64_t end, const std::string& total) {
  HostileAnswer answer;
  answer.strHead = OctetHead(
      206, "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" +
               total + "\r\nContent-Length: " + std::to_string(end - first + 1) + "\r\n");
  answer.strBody = CHostileServer::Pattern(first, end - first + 1);
  return answer;
}

// A true file of the pattern's first size bytes, with ranges, as an honest server serves it.
HostileAnswer ServeContent(size_t size, const std::string& range) {
  HostileAnswer answer;
  uint64_t first = 0;
  int64_t last = -1;
  if (!ParseRange(range, first, last) || first >= size) {
    answer.strHead = OctetHead(200, "Content-Length: " + std::to_string(size) + "\r\n");
    answer.strBody = CHostileServer::Pattern(0, size);
    return answer;
  }
  const uint64_t end = last < 0 ? size - 1 : std::min<uint64_t>(last, size - 1);
  return PartialAnswer(first, end, std::to_string(size));
}

HostileAnswer Endless(const std::string& head, uint64_t pace) {
  HostileAnswer answer;
  answer.strHead = head;
  answer.bEndless = true;
  answer.nBytesPerSecond = pace;
  return answer;
}

// A server of a file of 2^62 bytes: a request without a range gets a Content-Length of 2^62 and
// bytes without end (at pace), a range "a-b" or "a-" true bytes of the pattern (64 KiB for
// "a-") with a Content-Range total of 2^62.
HostileAnswer HugeClaim(const HostileRequest& request, uint64_t pace) {
  uint64_t first = 0;
  int64_t last = -1;
  if (!ParseRange(request.strRange, first, last)) {
    return Endless(OctetHead(200, std::string("Content-Length: ") + kHugeTotal + "\r\n"), pace);
  }
  const uint64_t end = last < 0 ? first + 65535 : static_cast<uint64_t>(last);
  return PartialAnswer(first, end, kHugeTotal);
}

// The companion of the pattern's first size bytes.
std::string Md5OfPattern(size_t size) {
  return CHttpTestServer::Md5Hex(CHostileServer::Pattern(0, size));
}

class HostileServerTest : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    if (HasFatalFailure()) return;
    if (!CPeakMemory().Reset()) {
      GTEST_SKIP() << "the kernel does not reset the peak memory (/proc/self/clear_refs)";
    }
    m_pEngine = CSingleton<vek::CHttpUtil>::m_pInstance;
    ASSERT_NE(m_pEngine, nullptr);
    m_nEngineLimitAtStart = m_pEngine->GetMaxBodyBytes();
    ASSERT_TRUE(m_pEngine->SetMaxBodyBytes(kTestMaxBody));
  }
  void TearDown() override {
    if (m_pEngine != nullptr) m_pEngine->SetMaxBodyBytes(vek::CHttpUtil::kDefaultMaxBodyBytes);
    SecurityTest::TearDown();
  }

  // Runs kind against url and checks what every hostile case must hold: failure within the
  // time limit plus a second, the out string or target unchanged (for the resumable download:
  // only true bytes of the pattern, at least the old ones), nothing left beside the target, and
  // the peak memory bounded.
  void ExpectBoundedFailure(const HostileKind& kind, const std::string& url,
                            const CHostileServer& server, const char* what) {
    SCOPED_TRACE(std::string(kind.name) + ": " + what);
    const std::string dir = m_files.File(std::string(what) + "-" + kind.name);
    const std::string old = kind.bKeepsPartial ? CHostileServer::Pattern(0, 1000) : "old content\n";
    const std::string path = m_files.Write(std::string(what) + "-" + kind.name + "/f.bin", old);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::string out = "untouched";
    m_log.Clear();
    CPeakMemory peak;
    ASSERT_TRUE(peak.Reset());
    const auto start = std::chrono::steady_clock::now();
    const bool ok = kind.run(*m_pWork, url, path, kTimeoutMs, out);
    const double seconds = SecondsSince(start);
    const uint64_t growth = peak.GrowthKiB();
    std::printf("[ bounded  ] %-26s %-22s %.2f s, peak +%llu KiB, server sent %llu bytes\n",
                kind.name, what, seconds, static_cast<unsigned long long>(growth),
                static_cast<unsigned long long>(server.BodyBytesSent()));
    EXPECT_FALSE(ok);
    EXPECT_LE(seconds, kTimeoutMs / 1000.0 + 1.0);
    EXPECT_LT(growth, kMaxGrowthKiB);
    EXPECT_EQ(out, "untouched");
    const std::string now = TempDir::Read(path);
    if (kind.bKeepsPartial) {
      EXPECT_GE(now.size(), old.size());
      EXPECT_TRUE(now == CHostileServer::Pattern(0, now.size())) << "bytes not sent at their place";
    } else if (!kind.bUpload) {
      EXPECT_EQ(now, old);
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"f.bin"});
    EXPECT_TRUE(LoggedWithAll(m_log, {"fail"})) << LoggedText(m_log);
  }

  vek::CHttpUtil* m_pEngine = nullptr;
  uint64_t m_nEngineLimitAtStart = 0;
};

// A body without end, for every kind: into memory it ends at the engine's limit, into a file at
// the time limit; a head without end ends at the time limit or at libcurl's bound of a head; a
// ranged or resumable download's 206 that runs past its range ends at once.
TEST_F(HostileServerTest, EndlessBodiesEndInBoundedTimeAndMemory) {
  for (const HostileKind& kind : HostileKinds()) {
    const uint64_t pace = kind.bThroughMemory ? 0 : kFilePace;
    CHostileServer server([pace](const HostileRequest&) { return Endless(OctetHead(200), pace); });
    ExpectBoundedFailure(kind, server.Url("/f.bin"), server, "endless body");
    CHostileServer head([](const HostileRequest&) {
      HostileAnswer answer;
      answer.bEndlessHead = true;
      return answer;
    });
    ExpectBoundedFailure(kind, head.Url("/f.bin"), head, "endless head");
    const std::string name = kind.name;
    if (name != "DownLoadRangeFile" && name != "DownloadFileWithResumable") continue;
    // The ranged kinds: a 206 naming a small range, then bytes without end.
    CHostileServer overlong([](const HostileRequest& request) {
      uint64_t first = 0;
      int64_t last = -1;
      if (!ParseRange(request.strRange, first, last)) return Endless(OctetHead(200), kFilePace);
      HostileAnswer answer =
          Endless(OctetHead(206, "Content-Range: bytes " + std::to_string(first) + "-" +
                                     std::to_string(first + 65535) + "/" +
                                     std::to_string(first + 65536) + "\r\n"),
                  0);
      answer.nEndlessFrom = first;
      return answer;
    });
    ExpectBoundedFailure(kind, overlong.Url("/f.bin"), overlong, "endless partial answer");
  }
}

// A companion without end (or claiming 2^62 bytes) beside a true 100000-byte file: the
// companion is read up to 4 KiB and then fails, and the download with it.
TEST_F(HostileServerTest, EndlessCompanionsEndAtFourKibibytes) {
  const size_t size = 100000;
  for (const HostileKind& kind : HostileKinds()) {
    if (!kind.bVerifies) continue;
    for (bool claimed : {false, true}) {
      CHostileServer server([claimed](const HostileRequest& request) {
        if (request.strPath != "/f.bin.md5") return ServeContent(size, request.strRange);
        return Endless(claimed
                           ? OctetHead(200, std::string("Content-Length: ") + kHugeTotal + "\r\n")
                           : OctetHead(200),
                       0);
      });
      ExpectBoundedFailure(kind, server.Url("/f.bin"), server,
                           claimed ? "companion of 2^62" : "endless companion");
      EXPECT_TRUE(LoggedWithAll(m_log, {"answer is larger than 4096 bytes"})) << LoggedText(m_log);
      EXPECT_TRUE(LoggedWithAll(m_log, {"download md5 file fail"})) << LoggedText(m_log);
    }
  }
}

// Sizes far beyond anything real, for every kind: a Content-Length of 2^62 (then bytes without
// end) for answers into memory and plain streams into files, a Content-Range total of 2^62 for
// the ranged and the resumable download (with true bytes of the ranges asked for). Answers into
// memory fail by the engine's limit, downloads streamed into a file by their announced size.
TEST_F(HostileServerTest, HugeClaimedSizesFailInBoundedTimeAndMemory) {
  for (const HostileKind& kind : HostileKinds()) {
    const uint64_t pace = kind.bThroughMemory ? 0 : kFilePace;
    CHostileServer server(
        [pace](const HostileRequest& request) { return HugeClaim(request, pace); });
    ExpectBoundedFailure(kind, server.Url("/f.bin"), server, "claim of 2^62");
    // Into memory the limit of an answer refuses the claim; into a file its announced size.
    EXPECT_TRUE(LoggedWithAll(m_log, {kind.bThroughMemory ? "answer is larger than 4194304 bytes"
                                                          : "is beyond any download"}))
        << LoggedText(m_log);
  }
}

// A resumable download whose server keeps sending true pieces of a file it says has 2^62 bytes
// cannot complete; the call ends in bounded time, keeps true bytes only, and its line says what
// was wrong (the announced total), not that a 206 is no success.
TEST_F(HostileServerTest, ResumableLyingTotalFailsWithAClearLine) {
  const HostileKind resumable = [] {
    for (HostileKind& kind : FileKinds()) {
      if (kind.bKeepsPartial) return kind;
    }
    return HostileKind{};
  }();
  ASSERT_TRUE(resumable.run);
  CHostileServer server(
      [](const HostileRequest& request) { return HugeClaim(request, kFilePace); });
  ExpectBoundedFailure(resumable, server.Url("/f.bin"), server, "claim of 2^62");
  EXPECT_TRUE(LoggedWithAll(m_log, {"HttpResumableGetToFile fail", kHugeTotal}))
      << LoggedText(m_log);
  EXPECT_FALSE(LoggedWithAll(m_log, {"HTTP status is not a success"})) << LoggedText(m_log);
}

// The ranged download refuses a total beyond any download, or beyond the free space of the
// target's file system, after its first range and before it asks for any other part.
TEST_F(HostileServerTest, RangedTotalIsCheckedBeforeAnyOtherPart) {
  const HostileKind ranged = [] {
    for (HostileKind& kind : FileKinds()) {
      if (std::string(kind.name) == "DownLoadRangeFile") return kind;
    }
    return HostileKind{};
  }();
  ASSERT_TRUE(ranged.run);
  struct statvfs fs;
  ASSERT_EQ(::statvfs(m_files.Path().c_str(), &fs), 0);
  const uint64_t free = static_cast<uint64_t>(fs.f_bfree) * fs.f_frsize;
  struct Claim {
    std::string strTotal;
    const char* what;
    std::string strLine;
  };
  std::vector<Claim> claims = {
      {kHugeTotal, "claim of 2^62",
       std::string("announced size ") + kHugeTotal + " is beyond any download"}};
  if (free + (1ull << 30) < (1ull << 40)) {
    const std::string total = std::to_string(free + (1ull << 30));
    claims.push_back({total, "claim beyond the free space",
                      "announced size " + total + " is more than the free space"});
  }
  for (const Claim& claim : claims) {
    const std::string total = claim.strTotal;
    CHostileServer server([total](const HostileRequest& request) {
      uint64_t first = 0;
      int64_t last = -1;
      if (!ParseRange(request.strRange, first, last) || last < 0) {
        HostileAnswer answer;
        answer.strHead = OctetHead(404, "Content-Length: 0\r\n");
        return answer;
      }
      return PartialAnswer(first, static_cast<uint64_t>(last), total);
    });
    ExpectBoundedFailure(ranged, server.Url("/f.bin"), server, claim.what);
    EXPECT_TRUE(LoggedWithAll(m_log, {claim.strLine})) << LoggedText(m_log);
    const std::vector<HostileRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].strRange, "bytes=0-4194303");
  }
}

// The limit of an answer in memory holds to the byte, announced or not; a companion may be
// 4 KiB (a digest and white space), not a byte more.
TEST_F(HostileServerTest, MemoryLimitsHoldToTheByte) {
  const uint64_t limit = 1ull << 20;
  ASSERT_TRUE(m_pEngine->SetMaxBodyBytes(limit));
  for (bool announced : {true, false}) {
    for (uint64_t size : {limit, limit + 1}) {
      SCOPED_TRACE((announced ? "with Content-Length, " : "without, ") + std::to_string(size));
      CHostileServer server([announced, size](const HostileRequest&) {
        HostileAnswer answer;
        answer.strHead = OctetHead(
            200, announced ? "Content-Length: " + std::to_string(size) + "\r\n" : std::string());
        answer.strBody = CHostileServer::Pattern(0, size);
        return answer;
      });
      std::string out = "untouched";
      const bool ok = m_pWork->DownLoadNakedBuffer(server.Url("/f.bin"), out, 5000, true);
      EXPECT_EQ(ok, size <= limit);
      EXPECT_TRUE(ok ? out == CHostileServer::Pattern(0, size) : out == "untouched");
    }
  }
  const size_t size = 1000;
  for (size_t companion : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE("companion of " + std::to_string(companion) + " bytes");
    CHostileServer server([companion](const HostileRequest& request) {
      if (request.strPath != "/f.bin.md5") return ServeContent(size, request.strRange);
      HostileAnswer answer;
      answer.strHead = OctetHead(200);
      answer.strBody = Md5OfPattern(size);
      answer.strBody.resize(companion, ' ');
      return answer;
    });
    std::string out = "untouched";
    const bool ok = m_pWork->DownLoadBuffer(server.Url("/f.bin"), out, 5000, true, false, false);
    EXPECT_EQ(ok, companion <= 4096) << LoggedText(m_log);
  }
}

// The default limit is 256 MiB, for a new engine and for the engine of the HTTP work; a claim of
// one byte more is refused at the head, so showing it allocates nothing.
TEST_F(HostileServerTest, DefaultMemoryLimitIs256Mebibytes) {
  static_assert(vek::CHttpUtil::kDefaultMaxBodyBytes == 256ull << 20, "the default limit");
  EXPECT_EQ(m_nEngineLimitAtStart, 256ull << 20);
  vek::CHttpUtil fresh;
  EXPECT_EQ(fresh.GetMaxBodyBytes(), 256ull << 20);
  EXPECT_FALSE(fresh.SetMaxBodyBytes(0));
  EXPECT_EQ(fresh.GetMaxBodyBytes(), 256ull << 20);

  CHostileServer server([](const HostileRequest&) {
    return Endless(OctetHead(200, "Content-Length: 268435457\r\n"), 0);
  });
  ASSERT_TRUE(m_pEngine->SetMaxBodyBytes(vek::CHttpUtil::kDefaultMaxBodyBytes));
  CPeakMemory peak;
  ASSERT_TRUE(peak.Reset());
  vek::HttpUtilInfo info;
  info.strUrl = server.Url("/f.bin");
  info.nTimeout = kTimeoutMs;
  info.strResponse = "untouched";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fresh.Get(info));
  std::string out = "untouched";
  EXPECT_FALSE(m_pWork->DownLoadBuffer(server.Url("/f.bin"), out, kTimeoutMs, false, false, false));
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_LT(peak.GrowthKiB(), kMaxGrowthKiB);
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(info.strResponse.empty());
  size_t refusals = 0;
  for (const vek::LogRecord& record : m_log.Records()) {
    refusals += record.strText.find("answer is larger than 268435456 bytes") != std::string::npos;
  }
  EXPECT_EQ(refusals, 2u) << LoggedText(m_log);
}

}  // namespace
}  // namespace nivextest
