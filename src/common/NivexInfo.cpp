// The host identity file "ui_ud": reading, deciphering and checking it, and writing it.
//
// The file holds base64 text of the AES-256-GCM cipher text (see vek/AlgorithmUtil.h) of
// "UUID##LENGTH", LENGTH being the UUID's length in bytes as a decimal number. The key is the
// deployment setting NIVEX_IDENTITY_KEY; it, the file's content and the UUID itself never reach
// a log line.
#include <exception>
#include <string>
#include <vector>

#include "NivexInfo.h"
#include "NivexPathInfo.h"
#include "Singleton.h"
#include "common/NivexIdentity.h"
#include "nivex/DeploymentSettings.h"
#include "vek/AlgorithmUtil.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/StringUtil.h"
#include "vek/ToolUtil.h"

namespace vek {

namespace {

constexpr const char kSource[] = "NivexInfo";
constexpr const char kUuidFileName[] = "/ui_ud";
constexpr const char kSeparator[] = "##";

// The cipher wants the 32 key characters followed by their zero byte.
static_assert(sizeof(nivex::deployment::kIdentityKey) == 33,
              "the identity key must be 32 characters");

std::string IdentityKey() {
  return std::string(nivex::deployment::kIdentityKey, sizeof(nivex::deployment::kIdentityKey));
}

// What the reader can give back and what may travel in the identity header line: not empty,
// no "#" (a trailing one would merge into the separator), no control character (a line break
// would end the header, and the engine refuses a header that holds one, and with it the request).
bool IsWritableUuid(const std::string& uuid) {
  if (uuid.empty()) {
    return false;
  }
  for (unsigned char c : uuid) {
    if (c == '#' || c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool DecryptUuid(std::vector<signed char>& fileBytes, std::string& uuid, std::string& error) {
  uuid.clear();
  const std::string cipher =
      CAlgorithmUtil::fromBase64(std::string(fileBytes.begin(), fileBytes.end()));

  std::string plain;
  const bool ok = CAlgorithmUtil::xxAesDecrypt(IdentityKey(), cipher, plain);
  if (!ok || plain.empty()) {
    error = "xxAesDecrypt failed or strDecryptBuffer is empty";
    return false;
  }

  // Exactly one separator with text on both sides. The split drops empty pieces, so a second
  // separator beside an empty piece ("U##36##", "U####36") shows only in the lengths.
  const std::vector<std::string> pieces = CStringUtil::stringSplit(plain, kSeparator, false);
  if (pieces.size() != 2 ||
      pieces[0].size() + sizeof(kSeparator) - 1 + pieces[1].size() != plain.size()) {
    error = "split uuid vector failed, length is not 2";
    return false;
  }

  // The length piece counts only up to a zero byte, as a C string would.
  bool numberOk = false;
  const int length = CStringUtil::StringToInt(std::string(pieces[1].c_str()), &numberOk, 10);
  if (!numberOk || static_cast<long long>(length) != static_cast<long long>(pieces[0].size())) {
    error = "Length of uuid returned by decryption is not equals to real uuid length";
    return false;
  }
  // What the writer refuses is refused here too: such a UUID cannot travel in the header line.
  if (!IsWritableUuid(pieces[0])) {
    error = "uuid holds '#' or a control character";
    return false;
  }
  uuid = pieces[0];
  return true;
}

bool EncryptUuidText(const std::string& plainText, std::string& fileText) {
  fileText.clear();
  std::string cipher;
  if (!CAlgorithmUtil::xxAesEncrypt(IdentityKey(), plainText, cipher) || cipher.empty()) {
    return false;
  }
  fileText = CAlgorithmUtil::toBase64(cipher);
  return !fileText.empty();
}

std::string CNivexInfo::GetNivexUuid() {
  CLogMessage* logger = CLogMessage::GetInstance();
  try {
    // Not started: there is no directory to look in, and that is no error of the file.
    CNivexPathInfo* paths = CSingleton<CNivexPathInfo>::m_pInstance;
    if (paths == nullptr) {
      return std::string();
    }
    const std::string path = paths->GetGlobalCfgPath() + kUuidFileName;

    if (!CFileUtil::IsFile(path)) {
      logger->log(VEK_LOG_WARN, kSource, __LINE__, "uuid file is not exists");
      return std::string();
    }
    std::vector<signed char> bytes;
    if (!CFileUtil::ReadFullFile(path, bytes, 104857600)) {
      logger->log(VEK_LOG_WARN, kSource, __LINE__, "Read uuid file fail");
      return std::string();
    }
    if (bytes.empty()) {
      logger->log(VEK_LOG_WARN, kSource, __LINE__, "ui_ud file is empty");
      return std::string();
    }

    std::string uuid;
    std::string error;
    if (!DecryptUuid(bytes, uuid, error)) {
      logger->log(VEK_LOG_WARN, kSource, __LINE__, "Decrypt ui_ud file error, %s", error.c_str());
      return std::string();
    }
    return uuid;
  } catch (const std::exception& e) {
    logger->log(VEK_LOG_ERROR, kSource, __LINE__, "GetNivexUuid failed: %s", e.what());
  } catch (...) {
    logger->log(VEK_LOG_ERROR, kSource, __LINE__, "GetNivexUuid failed");
  }
  return std::string();
}

bool CNivexInfo::WriteNivexUuid(const std::string& uuid) {
  CLogMessage* logger = CLogMessage::GetInstance();
  try {
    CNivexPathInfo* paths = CSingleton<CNivexPathInfo>::m_pInstance;
    if (paths == nullptr) {
      logger->log(VEK_LOG_WARN, kSource, __LINE__, "write uuid file fail, library not started");
      return false;
    }
    if (!IsWritableUuid(uuid)) {
      logger->log(VEK_LOG_WARN, kSource, __LINE__,
                  "write uuid file fail, uuid is empty or holds '#' or a control character");
      return false;
    }

    std::string text;
    const std::string plain =
        uuid + kSeparator + CStringUtil::IntToString(static_cast<long long>(uuid.size()));
    if (!EncryptUuidText(plain, text)) {
      logger->log(VEK_LOG_ERROR, kSource, __LINE__, "write uuid file fail, encryption failed");
      return false;
    }

    const std::string dir = paths->GetGlobalCfgPath();
    if (!CDirUtil::MakeDirPath(dir)) {
      logger->log(VEK_LOG_ERROR, kSource, __LINE__, "write uuid file fail, MakeDirPath %s, error %d",
                  dir.c_str(), CToolUtil::GetLastErrorCode());
      return false;
    }
    // WriteNewFile replaces the file through a renamed temporary: a reader never sees half of it.
    const std::string path = dir + kUuidFileName;
    if (!CFileUtil::WriteNewFile(path, text, false)) {
      logger->log(VEK_LOG_ERROR, kSource, __LINE__, "write uuid file fail, %s, error %d",
                  path.c_str(), CToolUtil::GetLastErrorCode());
      return false;
    }
    logger->log(VEK_LOG_INFO, kSource, __LINE__, "uuid file written: %s", path.c_str());
    return true;
  } catch (const std::exception& e) {
    logger->log(VEK_LOG_ERROR, kSource, __LINE__, "WriteNivexUuid failed: %s", e.what());
  } catch (...) {
    logger->log(VEK_LOG_ERROR, kSource, __LINE__, "WriteNivexUuid failed");
  }
  return false;
}

}  // namespace vek
