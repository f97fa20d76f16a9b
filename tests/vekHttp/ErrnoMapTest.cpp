// The thread's last error code after a failed transfer: the errno that the failure's kind maps
// to.
#include <cerrno>
#include <string>

#include "EngineFixture.h"
#include "vek/ToolUtil.h"

using namespace enginetest;
using nivextest::Behaviour;
using nivextest::CRefusedPort;

TEST_F(EngineTest, MaxSpeedFailureSetsTheLastErrorCode) {
  m_server.AddFile("/m.bin", "data");
  CRefusedPort refused;
  Behaviour forbidden;
  forbidden.nStatus = 403;
  m_server.SetBehaviour("/forbidden", forbidden);
  m_server.AddFile("/forbidden", "x");
  struct Case {
    const char* name;
    std::string strUrl;
    std::string strFile;
    int nErrno;
  } cases[] = {
      {"404", m_server.Url("/missing"), m_dir.File("a"), ENOENT},
      {"403", m_server.Url("/forbidden"), m_dir.File("a"), EACCES},
      {"refused", refused.Url("/m.bin"), m_dir.File("a"), ECONNREFUSED},
      {"no directory", m_server.Url("/m.bin"), m_dir.File("none/a"), ENOENT},
      {"empty path", m_server.Url("/m.bin"), "", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vek::CToolUtil::SetLastErrorCode(0);
    vek::HttpUtilInfo info = Info(c.strUrl, c.strFile);
    EXPECT_FALSE(m_engine.HttpMaxSpeedGetToFile(info));
    EXPECT_EQ(vek::CToolUtil::GetLastErrorCode(), c.nErrno);
  }
  EXPECT_TRUE(DirEntries().empty());
}
