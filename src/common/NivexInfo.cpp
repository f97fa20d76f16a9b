// The host identity file "ui_ud": reading, deciphering and checking it, and writing it.
//
// The file holds base64 text of the AES-256-GCM cipher text (see vek/AlgorithmUtil.h) of
// "UUID##LENGTH", LENGTH being the UUID's length in bytes as a decimal number. The key is the
// deployment setting NIVEX_IDENTITY_KEY; it, the file's content and the UUID itself never reach
// a log line.
//
// The key is in every copy of the library, so the file's protection is its owner and mode: it is
// written 0600 (0640 with the deployment's read group, NIVEX_IDENTITY_READ_GROUP), and a file
// that another user could have written is not believed.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "NivexInfo.h"
#include "NivexPathInfo.h"
#include "PosixIo.h"
#include "Singleton.h"
#include "common/NivexFileNames.h"
#include "common/NivexIdentity.h"
#include "common/NoThrow.h"
#include "nivex/DeploymentSettings.h"
#include "vek/AlgorithmUtil.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/StagedFile.h"
#include "vek/StringUtil.h"
#include "vek/ToolUtil.h"

namespace {

constexpr char kLogSource[] = "NivexInfo";
constexpr const char kSeparator[] = "##";

// An identity file is a few hundred bytes. A larger one is junk (or an attack) and is refused
// from its size alone: a host without identity asks again on every request, so reading it would
// cost that much memory and time on every request.
constexpr off_t kMaxUuidFileBytes = 64 * 1024;

// The cipher wants the 32 key characters followed by their zero byte.
static_assert(sizeof(nivex::deployment::kIdentityKey) == 33,
              "the identity key must be 32 characters");

}  // namespace

namespace nivex {

namespace {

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

// Closes its descriptor when it goes out of scope.
class CFdGuard {
 public:
  explicit CFdGuard(int fd) : m_nFd(fd) {}
  ~CFdGuard() {
    if (m_nFd >= 0) {
      ::close(m_nFd);
    }
  }
  CFdGuard(const CFdGuard&) = delete;
  CFdGuard& operator=(const CFdGuard&) = delete;
  int Get() const { return m_nFd; }

 private:
  int m_nFd;
};

// Only root and this process's user may have written an identity file, and neither its group
// nor other users may write it: anyone else could put an identity of their choosing there.
bool MayOthersWrite(const struct stat& st) {
  const bool bTrustedOwner = st.st_uid == 0 || st.st_uid == ::geteuid();
  return !bTrustedOwner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

enum class EUuidFileRead { kOk, kNotAFile, kUntrusted, kReadFail };

// Reads the identity file through one descriptor, so the file whose owner, mode and size were
// checked is the file that is read. Nothing is read from a file over the bound; a file that grows
// past it while it is read is refused as well. st gets the file's facts for the log.
EUuidFileRead ReadUuidFile(const std::string& path, std::vector<signed char>& bytes,
                           struct stat& st) {
  bytes.clear();
  // Non-blocking: a FIFO swapped in after the caller's check must not hang the open.
  CFdGuard fd(vek::posixio::OpenRetry(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) {
    return EUuidFileRead::kReadFail;
  }
  if (!S_ISREG(st.st_mode)) {
    return EUuidFileRead::kNotAFile;
  }
  if (MayOthersWrite(st)) {
    return EUuidFileRead::kUntrusted;
  }
  if (st.st_size > kMaxUuidFileBytes) {
    return EUuidFileRead::kReadFail;
  }
  // One byte more than the bound: reading it proves the file grew past the bound.
  bytes.resize(static_cast<size_t>(kMaxUuidFileBytes) + 1);
  size_t used = 0;
  if (!vek::posixio::ReadFull(fd.Get(), reinterpret_cast<char*>(bytes.data()), bytes.size(),
                              used) ||
      used > static_cast<size_t>(kMaxUuidFileBytes)) {
    bytes.clear();
    return EUuidFileRead::kReadFail;
  }
  bytes.resize(used);
  return EUuidFileRead::kOk;
}

// Mode and group of a written identity file.
struct UuidFileAccess {
  mode_t nMode = 0600;
  gid_t nGid = static_cast<gid_t>(-1);  // -1: the group the file was created with
};

// 0600, or 0640 with the named group. A group that this host does not know leaves the file
// 0600 (nobody but the owner reads it) and says so.
UuidFileAccess AccessForGroup(const std::string& group) {
  UuidFileAccess access;
  if (group.empty()) {
    return access;
  }
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  int rc;
  while ((rc = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    VEK_LOG(vek::VEK_LOG_WARN, "uuid file read group %s not found, the file stays 0600",
            group.c_str());
    return access;
  }
  access.nMode = 0640;
  access.nGid = found->gr_gid;
  return access;
}

// Anything at path that is not this user's own plain file with one name (a link, another user's
// file, a file with a second name, a FIFO) is removed, never followed, opened or changed, so the
// replacement can take its place; a directory is left for the replacement to refuse with its own
// line. False, with a log line, when it cannot be removed.
bool RemoveForeignEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
      (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1)) {
    return true;
  }
  VEK_LOG(vek::VEK_LOG_WARN,
          "uuid file %s is not a plain file of this user, removed without following it",
          path.c_str());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    VEK_LOG(vek::VEK_LOG_ERROR, "write uuid file fail, %s: cannot remove it, error %d",
            path.c_str(), errno);
    return false;
  }
  return true;
}

}  // namespace

bool DecryptUuid(std::vector<signed char>& fileBytes, std::string& uuid, std::string& error) {
  uuid.clear();
  const std::string cipher =
      vek::CAlgorithmUtil::fromBase64(std::string(fileBytes.begin(), fileBytes.end()));

  std::string plain;
  const bool ok = vek::CAlgorithmUtil::xxAesDecrypt(IdentityKey(), cipher, plain);
  if (!ok || plain.empty()) {
    error = "xxAesDecrypt failed or strDecryptBuffer is empty";
    return false;
  }

  // Exactly one separator with text on both sides. The split drops empty pieces, so a second
  // separator beside an empty piece ("U##36##", "U####36") shows only in the lengths.
  const std::vector<std::string> pieces = vek::CStringUtil::stringSplit(plain, kSeparator, false);
  if (pieces.size() != 2 ||
      pieces[0].size() + sizeof(kSeparator) - 1 + pieces[1].size() != plain.size()) {
    error = "split uuid vector failed, length is not 2";
    return false;
  }

  // The length piece counts only up to a zero byte, as a C string would.
  bool numberOk = false;
  const int length = vek::CStringUtil::StringToInt(std::string(pieces[1].c_str()), &numberOk, 10);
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
  if (!vek::CAlgorithmUtil::xxAesEncrypt(IdentityKey(), plainText, cipher) || cipher.empty()) {
    return false;
  }
  fileText = vek::CAlgorithmUtil::toBase64(cipher);
  return !fileText.empty();
}

bool WriteUuidFile(const std::string& uuid, const std::string& readGroup) {
  return NIVEX_NO_THROW(kFailed, "WriteNivexUuid", false, [&] {
    vek::CNivexPathInfo* paths = CSingleton<vek::CNivexPathInfo>::m_pInstance;
    if (paths == nullptr) {
      VEK_LOG(vek::VEK_LOG_WARN, "write uuid file fail, library not started");
      return false;
    }
    if (!IsWritableUuid(uuid)) {
      VEK_LOG(vek::VEK_LOG_WARN,
              "write uuid file fail, uuid is empty or holds '#' or a control character");
      return false;
    }

    std::string text;
    const std::string plain =
        uuid + kSeparator + vek::CStringUtil::IntToString(static_cast<long long>(uuid.size()));
    if (!EncryptUuidText(plain, text)) {
      VEK_LOG(vek::VEK_LOG_ERROR, "write uuid file fail, encryption failed");
      return false;
    }

    const std::string dir = paths->GetGlobalCfgPath();
    if (!vek::CDirUtil::MakeDirPath(dir)) {
      VEK_LOG(vek::VEK_LOG_ERROR, "write uuid file fail, MakeDirPath %s, error %d", dir.c_str(),
              vek::CToolUtil::GetLastErrorCode());
      return false;
    }
    const std::string path = nivex::filenames::UuidFilePath(dir);
    const UuidFileAccess access = AccessForGroup(readGroup);
    if (!RemoveForeignEntry(path)) {
      return false;
    }
    // The new content goes into a staging file that is given its mode and group before it is
    // renamed over the old file: it is never readable by anyone the mode leaves out, a reader
    // never sees half of it, and a failure keeps the old file as it was.
    vek::CStagedFile staged;
    bool written = staged.Begin(path, access.nMode);
    if (written) {
      staged.SetAccess(access.nMode, access.nGid);
      written = staged.Append(text.data(), text.size()) && staged.Commit(true);
    }
    if (!written) {
      VEK_LOG(vek::VEK_LOG_ERROR, "write uuid file fail, %s, error %d", path.c_str(),
              vek::CToolUtil::GetLastErrorCode());
      return false;
    }
    VEK_LOG(vek::VEK_LOG_INFO, "uuid file written: %s", path.c_str());
    return true;
  });
}

}  // namespace nivex

namespace vek {

std::string CNivexInfo::GetNivexUuid() {
  return NIVEX_NO_THROW(kFailed, "GetNivexUuid", std::string(), [&] {
    // Not started: there is no directory to look in, and that is no error of the file.
    CNivexPathInfo* paths = CSingleton<CNivexPathInfo>::m_pInstance;
    if (paths == nullptr) {
      return std::string();
    }
    const std::string path = nivex::filenames::UuidFilePath(paths->GetGlobalCfgPath());

    if (!CFileUtil::IsFile(path)) {
      VEK_LOG(VEK_LOG_WARN, "uuid file is not exists");
      return std::string();
    }
    std::vector<signed char> bytes;
    struct stat st;
    switch (nivex::ReadUuidFile(path, bytes, st)) {
      case nivex::EUuidFileRead::kOk:
        break;
      case nivex::EUuidFileRead::kNotAFile:
        VEK_LOG(VEK_LOG_WARN, "uuid file is not exists");
        return std::string();
      case nivex::EUuidFileRead::kUntrusted:
        VEK_LOG(VEK_LOG_WARN,
                "ui_ud file may be written by other users (owner %u, mode %04o), not read",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return std::string();
      case nivex::EUuidFileRead::kReadFail:
        VEK_LOG(VEK_LOG_WARN, "Read uuid file fail");
        return std::string();
    }
    if (bytes.empty()) {
      VEK_LOG(VEK_LOG_WARN, "ui_ud file is empty");
      return std::string();
    }

    std::string uuid;
    std::string error;
    if (!nivex::DecryptUuid(bytes, uuid, error)) {
      VEK_LOG(VEK_LOG_WARN, "Decrypt ui_ud file error, %s", error.c_str());
      return std::string();
    }
    return uuid;
  });
}

bool CNivexInfo::WriteNivexUuid(const std::string& uuid) {
  return nivex::WriteUuidFile(uuid, nivex::deployment::kIdentityReadGroup);
}

}  // namespace vek
