// How far an operation has got, for the process's progress observer: every kind reports the
// bytes of its content and the size the server announced, and always once the content is
// complete (a resumed file counting its prefix, a ranged download all its parts); while the bytes
// trickle in it reports about ten times a second, not for every piece.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "EngineFixture.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::TempDir;

namespace {

// Keeps every report; the ranged download reports from several threads.
class ProgressRecorder : public vek::IHttpProgressObserver {
 public:
  ProgressRecorder() { vek::CHttpUtil::SetProgressObserver(this); }
  ~ProgressRecorder() { vek::CHttpUtil::SetProgressObserver(nullptr); }
  void OnProgress(const vek::HttpUtilInfo&, uint64_t bytes, int64_t total) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_vecReports.emplace_back(bytes, total);
  }
  std::vector<std::pair<uint64_t, int64_t>> Reports() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_vecReports;
  }

 private:
  std::mutex m_lock;
  std::vector<std::pair<uint64_t, int64_t>> m_vecReports;
};

}  // namespace

TEST_F(EngineTest, EveryKindReportsItsContentUntilItIsComplete) {
  const std::string content = Pattern(6 << 20, 3);  // ranged: the first part and more
  const uint64_t size = content.size();
  m_server.AddFile("/p.bin", content);
  struct Kind {
    const char* name;
    bool (vek::CHttpUtil::*run)(vek::HttpUtilInfo&);
    size_t nPrefix;  // bytes of a partial file already there
  };
  const Kind kinds[] = {
      {"Get", &vek::CHttpUtil::Get, 0},
      {"HttpGetToFile", &vek::CHttpUtil::HttpGetToFile, 0},
      {"HttpRangeGetToFile", &vek::CHttpUtil::HttpRangeGetToFile, 0},
      {"HttpResumableGetToFile", &vek::CHttpUtil::HttpResumableGetToFile, 1 << 20},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::string target = m_dir.File("p.bin");
    std::filesystem::remove(target);
    if (kind.nPrefix > 0) m_dir.Write("p.bin", content.substr(0, kind.nPrefix));
    ProgressRecorder recorder;
    vek::HttpUtilInfo info = Info(m_server.Url("/p.bin"), target);
    ASSERT_TRUE((m_engine.*kind.run)(info));
    const auto reports = recorder.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, size);
    for (const auto& report : reports) {
      EXPECT_LE(report.first, size);
      EXPECT_GE(report.first, kind.nPrefix);
      EXPECT_EQ(report.second, static_cast<int64_t>(size));
    }
  }
}

TEST_F(EngineTest, TrickledContentIsReportedAboutTenTimesASecond) {
  const std::string content = Pattern(240 * 1024, 5);
  m_server.AddFile("/slow.bin", content);
  Behaviour trickle;
  trickle.nTrickleBytesPerSec = 160 * 1024;  // about a second and a half, in many small pieces
  m_server.SetBehaviour("/slow.bin", trickle);
  ProgressRecorder recorder;
  vek::HttpUtilInfo info = Info(m_server.Url("/slow.bin"), m_dir.File("slow.bin"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_engine.HttpGetToFile(info));
  const double took = SecondsSince(start);
  const auto reports = recorder.Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, content.size());
  EXPECT_GE(reports.size(), 3u) << "reported while the bytes came";
  EXPECT_LE(static_cast<double>(reports.size()), took * 10 + 2) << "in " << took << " s";
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].first, reports[i - 1].first);
}
