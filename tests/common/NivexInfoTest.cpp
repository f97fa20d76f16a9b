// The host identity file "ui_ud": reading it back, every kind of bad file, and the writer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "NivexInfo.h"
#include "NivexInit.h"
#include "common/NivexIdentity.h"
#include "nivex/DeploymentSettings.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "vek/AlgorithmUtil.h"
#include "vek/FileUtil.h"

namespace {

const std::string kUuid = "0f8c2d4e-1b3a-4c5d-9e6f-7a8b9c0d1e2f";  // 36 characters
const std::string kDecryptError =
    "Decrypt ui_ud file error, xxAesDecrypt failed or strDecryptBuffer is empty";
const std::string kSplitError =
    "Decrypt ui_ud file error, split uuid vector failed, length is not 2";
const std::string kLengthError =
    "Decrypt ui_ud file error, Length of uuid returned by decryption is not equals to real uuid "
    "length";
const std::string kRefusedUuidError =
    "Decrypt ui_ud file error, uuid holds '#' or a control character";

// The identity file's text for a plain text, enciphered with the deployment's key.
std::string Enciphered(const std::string& plain) {
  std::string text;
  EXPECT_TRUE(nivex::EncryptUuidText(plain, text));
  return text;
}

std::string WithByteFlipped(const std::string& fileText, size_t index) {
  std::string cipher = vek::CAlgorithmUtil::fromBase64(fileText);
  cipher[index] = static_cast<char>(cipher[index] ^ 0x01);
  return vek::CAlgorithmUtil::toBase64(cipher);
}

// Nothing secret may reach a log line: not the key, not the file's content, not the UUID.
void ExpectNoSecretLogged(const nivextest::LogCapture& log, const std::string& fileContent) {
  const std::string key = nivex::deployment::kIdentityKey;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(kUuid), std::string::npos) << line;
    if (fileContent.size() >= 8) {
      EXPECT_EQ(line.find(fileContent), std::string::npos) << line;
    }
  }
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vek::InitNivexCommon(m_root.Path())); }
  void TearDown() override { vek::UninitNivexCommon(); }

  std::string UuidPath() const { return m_root.File("globalcfg/ui_ud"); }
  // Written as the writer writes it: mode 0600, whatever the umask.
  void WriteIdentityFile(const std::string& content) const {
    m_root.Write("globalcfg/ui_ud", content);
    ASSERT_EQ(chmod(UuidPath().c_str(), 0600), 0);
  }

  nivextest::TempDir m_root;
};

TEST_F(IdentityTest, ValidFilesGiveTheUuid) {
  struct Case {
    const char* name;
    std::string content;
    std::string uuid;
  };
  const std::string wellFormed = Enciphered(kUuid + "##36");
  std::string wrapped;  // base64 broken into lines, as a text tool might write it
  for (size_t i = 0; i < wellFormed.size(); i += 16) wrapped += wellFormed.substr(i, 16) + "\n";
  const std::vector<Case> cases = {
      {"uuid and its length", wellFormed, kUuid},
      {"short uuid", Enciphered("abc##3"), "abc"},
      {"base64 in lines with a final line break", wrapped, kUuid},
      // The length piece counts only up to its first zero byte.
      {"zero byte after the length", Enciphered(kUuid + "##36" + std::string("\0junk", 5)), kUuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIdentityFile(c.content);
    nivextest::LogCapture log;
    EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), c.uuid);
    EXPECT_TRUE(log.Records().empty());
  }
}

TEST_F(IdentityTest, BadFilesGiveEmptyUuidWithTheirLine) {
  struct Case {
    const char* name;
    std::string content;
    std::string line;
  };
  std::string otherKeyText;
  {
    std::string cipher;
    ASSERT_TRUE(vek::CAlgorithmUtil::xxAesEncrypt("FFFFFFFF-0000-1111-2222-33333333",
                                                  kUuid + "##36", cipher));
    otherKeyText = vek::CAlgorithmUtil::toBase64(cipher);
  }
  const std::string good = Enciphered(kUuid + "##36");
  const std::vector<Case> cases = {
      {"empty file", "", "ui_ud file is empty"},
      // Not a cipher text of the key.
      {"white space only", " \n\t \n", kDecryptError},
      {"not base64", "not*base64!", kDecryptError},
      {"plain text in base64", vek::CAlgorithmUtil::toBase64(kUuid + "##36"), kDecryptError},
      {"tampered cipher text", WithByteFlipped(good, 20), kDecryptError},
      {"tampered tag", WithByteFlipped(good, vek::CAlgorithmUtil::fromBase64(good).size() - 1),
       kDecryptError},
      {"truncated", good.substr(0, 24), kDecryptError},
      {"another key", otherKeyText, kDecryptError},
      {"empty plain text", Enciphered(""), kDecryptError},
      // Not exactly two pieces around one "##".
      {"no separator", Enciphered(kUuid + "36"), kSplitError},
      {"two separators", Enciphered(kUuid + "##36##36"), kSplitError},
      {"separator only", Enciphered("##"), kSplitError},
      {"no uuid", Enciphered("##0"), kSplitError},
      {"no length", Enciphered(kUuid + "##"), kSplitError},
      // A second separator beside an empty piece, which the split drops.
      {"separator after the length", Enciphered(kUuid + "##36##"), kSplitError},
      {"two separators in a row", Enciphered(kUuid + "####36"), kSplitError},
      {"separator before the uuid", Enciphered("##" + kUuid + "##36"), kSplitError},
      // A length that is not the UUID's.
      {"length not a number", Enciphered(kUuid + "##3x"), kLengthError},
      {"third hash joins the length", Enciphered(kUuid + "###36"), kLengthError},
      {"negative length", Enciphered(kUuid + "##-36"), kLengthError},
      {"wrong length", Enciphered(kUuid + "##35"), kLengthError},
      {"length beyond int that wraps to 36", Enciphered(kUuid + "##4294967332"), kLengthError},
      // What the writer refuses: it could not travel in the identity header line (the engine
      // would refuse the header, and with it every request), or not be given back.
      {"line break", Enciphered("host\r\nX-Forged: 1##17"), kRefusedUuidError},
      {"new line", Enciphered("host\n##5"), kRefusedUuidError},
      {"tab", Enciphered("a\tb##3"), kRefusedUuidError},
      {"zero byte", Enciphered(std::string("ab\0c##4", 7)), kRefusedUuidError},
      {"delete character", Enciphered("abc\x7f##4"), kRefusedUuidError},
      {"hash in the uuid", Enciphered("#abc##4"), kRefusedUuidError},
      {"hash inside the uuid", Enciphered("a#c##3"), kRefusedUuidError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIdentityFile(c.content);
    nivextest::LogCapture log;
    EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
    EXPECT_EQ(log.Records().size(), 1u);
    EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, c.line));
    for (const vek::LogRecord& r : log.Records()) EXPECT_EQ(r.strSource, "NivexInfo");
    ExpectNoSecretLogged(log, c.content);
  }
}

TEST_F(IdentityTest, MissingOrUnreadableFile) {
  nivextest::LogCapture log;
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
  EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, "uuid file is not exists"));

  // A directory in the file's place is no file either.
  log.Clear();
  m_root.Write("globalcfg/ui_ud/inner", "x");
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
  EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, "uuid file is not exists"));
  ExpectNoSecretLogged(log, "");
}

TEST_F(IdentityTest, FileAboveItsBoundIsRefusedWithOneLine) {
  // An identity file is a few hundred bytes; one of more than 64 KiB is refused from its size.
  const std::string good = Enciphered(kUuid + "##36");
  struct Case {
    const char* name;
    off_t size;  // the file's size; the good text padded with line breaks, or sparse
    bool bSparse;
    std::string uuid;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"exactly 64 KiB", 65536, false, kUuid},
      {"one byte over 64 KiB", 65537, false, ""},
      {"100 MiB", 104857600, true, ""},
      {"one byte over 100 MiB", 104857601, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bSparse) {
      WriteIdentityFile("");
      ASSERT_EQ(truncate(UuidPath().c_str(), c.size), 0);
    } else {
      WriteIdentityFile(good + std::string(static_cast<size_t>(c.size) - good.size(), '\n'));
    }
    nivextest::LogCapture log;
    EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), c.uuid);
    if (c.uuid.empty()) {
      EXPECT_EQ(log.Records().size(), 1u);
      EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, "Read uuid file fail"));
      for (const vek::LogRecord& r : log.Records()) EXPECT_EQ(r.strSource, "NivexInfo");
    } else {
      EXPECT_TRUE(log.Records().empty());
    }
  }
}

TEST_F(IdentityTest, NothingIsRemembered) {
  WriteIdentityFile(Enciphered(kUuid + "##36"));
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), kUuid);
  ASSERT_EQ(std::remove(UuidPath().c_str()), 0);
  nivextest::LogCapture log;
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
  EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, "uuid file is not exists"));
}

TEST(IdentityNotStarted, EmptyWithoutALogLine) {
  vek::UninitNivexCommon();
  nivextest::LogCapture log;
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "");
  EXPECT_FALSE(vek::CNivexInfo::WriteNivexUuid(kUuid));
  ASSERT_EQ(log.Records().size(), 1u);  // only the writer's refusal
  EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN, "write uuid file fail, library not started"));
}

TEST(DecryptUuid, FailureEmptiesTheUuidAndNamesTheReason) {
  struct Case {
    std::string content;
    bool ok;
    std::string uuid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Enciphered(kUuid + "##36"), true, kUuid, "untouched"},
      {"@@@@", false, "", "xxAesDecrypt failed or strDecryptBuffer is empty"},
      {Enciphered("a##b##c"), false, "", "split uuid vector failed, length is not 2"},
      {Enciphered("abc##4"), false, "",
       "Length of uuid returned by decryption is not equals to real uuid length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::vector<signed char> bytes(c.content.begin(), c.content.end());
    std::string uuid = "stale";
    std::string error = "untouched";
    EXPECT_EQ(nivex::DecryptUuid(bytes, uuid, error), c.ok);
    EXPECT_EQ(uuid, c.uuid);
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(IdentityTest, WriterMakesAFileTheReaderAccepts) {
  ASSERT_FALSE(vek::CDirUtil::IsDir(m_root.File("globalcfg")));
  nivextest::LogCapture log;
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(kUuid));
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), kUuid);

  // The file is base64 text of a cipher, not the UUID in the clear.
  const std::string content = nivextest::TempDir::Read(UuidPath());
  EXPECT_EQ(content.find(kUuid), std::string::npos);
  EXPECT_EQ(vek::CAlgorithmUtil::toBase64(vek::CAlgorithmUtil::fromBase64(content)), content);

  // A second write replaces the identity.
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid("host-2"));
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), "host-2");
  ExpectNoSecretLogged(log, content);
}

TEST_F(IdentityTest, ConcurrentWritersAllSucceed) {
  // Writers of a new file race for its first creation; each must still write a whole file.
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::remove(UuidPath().c_str());
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&failures, t] {
        if (!vek::CNivexInfo::WriteNivexUuid("host-" + std::to_string(t))) ++failures;
      });
    }
    for (std::thread& w : writers) w.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_EQ(vek::CNivexInfo::GetNivexUuid().rfind("host-", 0), 0u);
  }
  EXPECT_EQ(vek::CDirUtil::IsDir(m_root.File("globalcfg")), true);
}

TEST_F(IdentityTest, WriterRefusesWhatTheReaderCouldNotGiveBack) {
  ASSERT_TRUE(vek::CNivexInfo::WriteNivexUuid(kUuid));
  const std::string before = nivextest::TempDir::Read(UuidPath());
  const std::vector<std::string> refused = {
      "",
      "abc#",  // would merge into the separator
      "a##b",
      "#abc",
      "line\nbreak",  // would end the identity header
      "carriage\rreturn",
      "tab\there",
      std::string("zero\0byte", 9),
      "del\x7f",
  };
  for (const std::string& uuid : refused) {
    SCOPED_TRACE(uuid);
    nivextest::LogCapture log;
    EXPECT_FALSE(vek::CNivexInfo::WriteNivexUuid(uuid));
    EXPECT_TRUE(log.Has(vek::VEK_LOG_WARN,
                        "write uuid file fail, uuid is empty or holds '#' or a control character"));
    EXPECT_EQ(nivextest::TempDir::Read(UuidPath()), before);
  }
  EXPECT_EQ(vek::CNivexInfo::GetNivexUuid(), kUuid);
}

}  // namespace
