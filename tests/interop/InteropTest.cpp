// Every download kind of the HTTP work against web servers we did not write, Debian's apache2
// and lighttpd, each started by the test on 127.0.0.1 with a configuration of its own: what they
// send as they send it (their 206 and 416 answers, their validators, their compression, their
// TLS), not what our own test servers were written to send.
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InteropSupport.h"
#include "rig/TestPki.h"

namespace nivextest {
namespace {

constexpr int64_t kBig = (1 << 20) + 13;  // a little over 1 MiB: several pieces and parts

std::string FileOrOut(const InteropKind& kind, const std::string& target, const std::string& out) {
  return kind.bFile ? TempDir::Read(target) : out;
}

// The content of a gzip stream; "" when it is none.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  }
  inflateEnd(&stream);
  return rc == Z_STREAM_END ? out : "";
}

using InteropDownloadTest = InteropTest;

TEST_P(InteropDownloadTest, EveryKindGetsTheFileByteForByte) {
  struct File {
    const char* name;
    std::string content;
  };
  const std::vector<File> files = {{"empty.bin", ""}, {"one.bin", "x"}, {"big.bin", Pattern(kBig)}};
  for (const File& file : files) Server().AddFileWithMd5(file.name, file.content);
  for (const bool checkMd5 : {true, false}) {
    for (const InteropKind& kind : InteropKinds()) {
      for (const File& file : files) {
        SCOPED_TRACE(std::string(kind.name) + " " + file.name + (checkMd5 ? " verified" : ""));
        const std::string dir =
            m_files.File(std::string(kind.name) + (checkMd5 ? "/md5/" : "/plain/") + file.name);
        ASSERT_TRUE(vek::CDirUtil::MakeDirPath(dir));
        const std::string target = dir + "/" + file.name;
        std::string out;
        ASSERT_TRUE(
            kind.run(*m_pWork, Server().Url(std::string("/") + file.name), target, checkMd5, out));
        EXPECT_TRUE(FileOrOut(kind, target, out) == file.content);
        if (kind.bFile) {
          EXPECT_EQ(ListDir(dir), LeftBy(kind, file.name));
        }
      }
    }
  }
}

// A download process killed at half (SIGKILL), then the same kind of call in this process: the
// resumable download continues the partial file (a 206 from where it ended), the others start
// again and remove what the killed one left beside the target.
TEST_P(InteropDownloadTest, KilledAtHalfThenTheNextCallCompletesIt) {
  const std::string content = Pattern(kBig);
  Server().AddFileWithMd5("big.bin", content);
  struct Case {
    const char* childKind;  // Downloader.cpp's name of the kind
    const char* kind;       // the row of InteropKinds()
    bool bInPlace;          // writes the target itself (the resumable download)
  };
  const Case cases[] = {{"memory", "DownLoadFileWithErrCode", false},
                        {"range", "DownLoadRangeFile", false},
                        {"max-speed", "DownLoadFileWithMaxSpeed", false},
                        {"resume", "DownloadFileWithResumable", true},
                        {"naked", "DownLoadNakedFile", false}};
  const std::vector<InteropKind> kinds = InteropKinds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string dir = m_files.File(std::string("kill/") + c.childKind);
    ASSERT_TRUE(vek::CDirUtil::MakeDirPath(dir));
    const std::string target = dir + "/big.bin";
    const std::string log = m_files.File("downloader.log");
    {
      SpawnedProcess child(
          DownloaderArgs(m_childRoot.Path(), c.childKind, Server().Url("/slow/big.bin"), target),
          log);
      ASSERT_TRUE(WaitForBytes(dir, "big.bin", c.bInPlace, kBig / 2)) << TempDir::Read(log);
      ASSERT_TRUE(child.Kill()) << "the download ended before it was killed";
    }
    const int64_t left = BytesBeingWritten(dir, "big.bin", c.bInPlace);
    ASSERT_GE(left, kBig / 2);
    ASSERT_LT(left, kBig);

    const InteropKind* kind = nullptr;
    for (const InteropKind& k : kinds) {
      if (std::string(k.name) == c.kind) kind = &k;
    }
    ASSERT_NE(kind, nullptr);
    std::string out;
    if (c.bInPlace) {
      HttpRequestInfo request(Server().Url("/big.bin"), 60000, false, true, true, target);
      ASSERT_TRUE(m_pWork->DownloadFileWithResumable(request));
      EXPECT_EQ(request.nHttpCode, 206) << "the partial file was not continued";
      EXPECT_TRUE(request.bMd5Verified);
    } else {
      ASSERT_TRUE(kind->run(*m_pWork, Server().Url("/big.bin"), target, true, out));
    }
    EXPECT_TRUE(TempDir::Read(target) == content);
    EXPECT_EQ(ListDir(dir), LeftBy(*kind, "big.bin"));
  }
}

// A partial file that holds the whole file already: the server answers the continuation with 416
// as it sends it (neither apache2 nor lighttpd names the total then). With verification the
// partial file is the download; without, the download starts again and gets the same bytes (and
// the validator of the answer that began the new file). A partial file longer than the server's
// file (which shrank) starts again too.
TEST_P(InteropDownloadTest, ACompletePartialFileIsTheDownload) {
  const std::string content = Pattern(kBig);
  Server().AddFileWithMd5("big.bin", content);
  struct Case {
    const char* name;
    std::string partial;
    bool checkMd5;
    bool bRestarts;
  };
  const Case cases[] = {{"complete, verified", content, true, false},
                        {"complete, unverified", content, false, true},
                        {"longer, verified", content + "tail", true, true},
                        {"longer, unverified", content + "tail", false, true}};
  const std::vector<InteropKind> kinds = InteropKinds();
  const InteropKind& resumable = kinds[5];
  ASSERT_EQ(std::string(resumable.name), "DownloadFileWithResumable");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = std::string("complete/") + c.name;
    const std::string target = m_files.Write(where + "/big.bin", c.partial);
    HttpRequestInfo request(Server().Url("/big.bin"), 60000, false, true, c.checkMd5, target);
    EXPECT_TRUE(m_pWork->DownloadFileWithResumable(request));
    EXPECT_TRUE(TempDir::Read(target) == content);
    EXPECT_EQ(ListDir(m_files.File(where)),
              c.bRestarts ? LeftBy(resumable, "big.bin") : std::vector<std::string>{"big.bin"});
    EXPECT_EQ(request.bMd5Verified, c.checkMd5);
  }
  if (Server().Kind() == EServerKind::kApache) {
    EXPECT_NE(Server().LoggedStatuses("/big.bin").find("416"), std::string::npos);
  }
}

// The server's file is replaced between two resumable calls (a new file, a new modification
// time): the second call must not continue the old prefix with the new file's tail.
TEST_P(InteropDownloadTest, AFileReplacedOnTheServerIsNeverSpliced) {
  // Large enough that the slow place cannot send it within the first call's time limit.
  const std::string before = Pattern(4 * kBig, 1);
  const std::string after = Pattern(4 * kBig, 2);
  for (const bool checkMd5 : {false, true}) {
    SCOPED_TRACE(checkMd5 ? "verified" : "unverified");
    Server().AddFileWithMd5("v.bin", before);
    const std::string target = m_files.File(checkMd5 ? "replaced-md5" : "replaced");
    // The first call runs out of time in the middle (the slow place serves the same file).
    HttpRequestInfo first(Server().Url("/slow/v.bin"), 2000, false, true, checkMd5, target);
    EXPECT_FALSE(m_pWork->DownloadFileWithResumable(first));
    const std::string prefix = TempDir::Read(target);
    ASSERT_GT(prefix.size(), 0u);
    ASSERT_LT(prefix.size(), before.size());
    ASSERT_TRUE(before.compare(0, prefix.size(), prefix) == 0);

    Server().AddFileWithMd5("v.bin", after, CInteropServer::kFileTime + 86400);
    HttpRequestInfo second(Server().Url("/v.bin"), 60000, false, true, checkMd5, target);
    EXPECT_TRUE(m_pWork->DownloadFileWithResumable(second));
    EXPECT_TRUE(TempDir::Read(target) == after) << "the old prefix was continued with the new file";
  }
}

// A server that compresses whatever the client asked for (apache2's mod_deflate with force-gzip,
// lighttpd's mod_deflate with the request's Accept-Encoding set for it). The library asks for no
// coding and decodes none: what arrives is the server's gzip stream, byte for byte, never more;
// a verified download of it does not match its (compressed) companion and fails, leaving an
// existing target as it was and nothing beside it.
TEST_P(InteropDownloadTest, ACompressingServerIsNeverDecoded) {
  const std::string content(kBig, 'z');  // compresses to a few KiB
  Server().AddFileWithMd5("z.bin", content);
  for (const bool checkMd5 : {true, false}) {
    for (const InteropKind& kind : InteropKinds()) {
      SCOPED_TRACE(std::string(kind.name) + (checkMd5 ? " verified" : ""));
      const bool bResumable = std::string(kind.name) == "DownloadFileWithResumable";
      const std::string where = std::string(checkMd5 ? "gzip-md5/" : "gzip/") + kind.name;
      const std::string dir = m_files.File(where);
      ASSERT_TRUE(vek::CDirUtil::MakeDirPath(dir));
      // An existing target (the resumable download's would be a partial file to continue).
      const std::string target = dir + "/z.bin";
      if (!bResumable) m_files.Write(where + "/z.bin", "old content");
      std::string out;
      const bool ok = kind.run(*m_pWork, Server().Url("/gzip/z.bin"), target, checkMd5, out);
      const std::string got = FileOrOut(kind, target, out);
      if (checkMd5 && kind.bVerifies) {
        EXPECT_FALSE(ok);
        if (kind.bFile) {
          EXPECT_EQ(ListDir(dir),
                    bResumable ? std::vector<std::string>{} : std::vector<std::string>{"z.bin"});
          if (!bResumable) {
            EXPECT_EQ(got, "old content");
          }
        }
        continue;
      }
      EXPECT_TRUE(ok);
      EXPECT_LT(got.size(), content.size() / 16) << "the answer was decoded";
      EXPECT_TRUE(Gunzip(got) == content) << "not the server's gzip stream";
      if (kind.bFile) {
        EXPECT_EQ(ListDir(dir), LeftBy(kind, "z.bin"));
      }
    }
  }
}

// TLS with the test CA: every kind, verified. With another CA none gets anything.
TEST_P(InteropDownloadTest, EveryKindOverTlsWithTheTestCa) {
  const std::string content = Pattern(kBig);
  Server().AddFileWithMd5("big.bin", content);
  CGlobalDomainConfig::GetInstance()->SetEnableHttps(true);
  for (const bool rightCa : {true, false}) {
    const std::string ca = rightCa ? CTestPki::Shared().CaFile() : CTestPki::Shared().OtherCaFile();
    ASSERT_TRUE(m_pWork->SetCertPath(ca));
    for (const InteropKind& kind : InteropKinds(ca)) {
      SCOPED_TRACE(std::string(kind.name) + (rightCa ? "" : " other CA"));
      const std::string dir =
          m_files.File(std::string(rightCa ? "tls/" : "tls-other/") + kind.name);
      ASSERT_TRUE(vek::CDirUtil::MakeDirPath(dir));
      const std::string target = dir + "/big.bin";
      std::string out;
      const bool ok = kind.run(*m_pWork, Server().TlsUrl("/big.bin"), target, true, out);
      EXPECT_EQ(ok, rightCa);
      EXPECT_EQ(FileOrOut(kind, target, out) == content, rightCa);
      if (kind.bFile) {
        EXPECT_EQ(ListDir(dir), rightCa ? LeftBy(kind, "big.bin") : std::vector<std::string>{});
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropDownloadTest,
                         ::testing::Values(EServerKind::kApache, EServerKind::kLighttpd),
                         ServerName);

}  // namespace
}  // namespace nivextest
