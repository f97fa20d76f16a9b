#include "ResumeValidator.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "EngineLog.h"
#include "PosixIo.h"
#include "vek/LogMessage.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"

namespace vek {
namespace httpimpl {

namespace {

// A validator longer than this is no validator a server needs; a file longer than this is no
// validator file.
constexpr size_t kMaxValue = 256;
constexpr size_t kMaxFile = 4096;

// What tells one file from another, also across a rename: device, inode and, where the file
// system keeps it, birth time (an inode number is reused once its file is gone).
std::string Identity(int fd) {
  struct statx stx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) == 0) {
    const bool born = (stx.stx_mask & STATX_BTIME) != 0;
    return std::to_string(stx.stx_dev_major) + ":" + std::to_string(stx.stx_dev_minor) + ":" +
           std::to_string(stx.stx_ino) + ":" + std::to_string(born ? stx.stx_btime.tv_sec : 0) +
           "." + std::to_string(born ? stx.stx_btime.tv_nsec : 0);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return "";
  return std::to_string(st.st_dev) + "::" + std::to_string(st.st_ino) + ":0.0";
}

// Printable text without quotes inside (an entity tag's quotes are its first and last byte).
bool Usable(const std::string& value) {
  if (value.empty() || value.size() > kMaxValue) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c > 0x7e || (c == '"' && i != 0 && i + 1 != value.size())) return false;
  }
  return true;
}

bool IsEntityTag(const std::string& value) { return !value.empty() && value[0] == '"'; }

// The validator file's content when it may be used: a regular file of this user or root with
// one link, not followed when it is a link. Empty when there is none.
std::string ReadValidatorFile(const std::string& path, bool& bPresent) {
  bPresent = false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  std::string why;
  if (!CSafeFile::IsWritableRegularFile(st, why)) {
    VEK_LOG(VEK_LOG_WARN, "refuse to use the validator %s: %s", path.c_str(), why.c_str());
    return "";
  }
  const int fd = posixio::OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  if (::fstat(fd, &st) == 0 && CSafeFile::IsWritableRegularFile(st, why) &&
      static_cast<uint64_t>(st.st_size) <= kMaxFile) {
    bPresent = true;
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    text.resize(posixio::PReadFull(fd, &text[0], text.size(), 0, got) ? got : 0);
  }
  ::close(fd);
  return text;
}

}  // namespace

CResumeValidator::CResumeValidator(const std::string& target, int partialFd, bool bPartialEmpty)
    : m_strPath(CSafeFile::ValidatorPath(target)), m_strPartialIdentity(Identity(partialFd)) {
  // An empty file is no partial file yet: whatever describes another one goes.
  if (bPartialEmpty) {
    RemoveAt(m_strPath);
    return;
  }
  bool present = false;
  const std::string text = ReadValidatorFile(m_strPath, present);
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos || !Usable(line.substr(space + 1))) continue;
    m_vecLines.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  for (const Line& line : m_vecLines) {
    if (!m_strPartialIdentity.empty() && line.strIdentity == m_strPartialIdentity) {
      m_strValue = line.strValue;
    }
  }
  // What describes no file that is still the partial one goes.
  if (present && m_strValue.empty()) {
    m_vecLines.clear();
    Remove(target);
  }
}

bool CResumeValidator::Continues(const ResponseHead& head) const {
  if (m_strValue.empty()) return true;
  const std::string& offered = IsEntityTag(m_strValue) ? head.strETag : head.strLastModified;
  return offered.empty() || offered == m_strValue;
}

void CResumeValidator::Keep(int fd, const ResponseHead& head) {
  const std::string identity = Identity(fd);
  const std::string value = FromHead(head);
  std::vector<Line> lines;
  // A restart's file waits beside the partial file, whose validator stays until it is replaced.
  if (identity != m_strPartialIdentity && !m_strValue.empty()) {
    lines.push_back({m_strPartialIdentity, m_strValue});
  }
  if (!identity.empty() && !value.empty()) lines.push_back({identity, value});
  if (lines.empty() && m_vecLines.empty()) return;
  m_vecLines = lines;
  Write();
}

void CResumeValidator::Write() {
  if (m_vecLines.empty()) {
    RemoveAt(m_strPath);
    return;
  }
  std::string text;
  for (const Line& line : m_vecLines) text += line.strIdentity + " " + line.strValue + "\n";
  CStagedFile staged;
  // Replaced as a whole, never followed, and readable by this user alone: nobody else needs it.
  if (!staged.Begin(m_strPath, 0600) || !staged.Append(text.data(), text.size()) ||
      !staged.Commit(false)) {
    VEK_LOG(VEK_LOG_WARN, "cannot keep the validator %s: a continuation asks without If-Range",
            m_strPath.c_str());
  }
}

std::string CResumeValidator::FromHead(const ResponseHead& head) {
  if (!head.strETag.empty()) {
    // A weak entity tag (W/"...") may not be used, and with it no date either.
    const std::string& tag = head.strETag;
    return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' && Usable(tag) ? tag : "";
  }
  if (head.strLastModified.empty() || head.strDate.empty() || !Usable(head.strLastModified)) {
    return "";
  }
  // A date is a strong validator only when the answer was made at least a second after it.
  const time_t modified = curl_getdate(head.strLastModified.c_str(), nullptr);
  const time_t answered = curl_getdate(head.strDate.c_str(), nullptr);
  return modified != -1 && answered != -1 && answered - modified >= 1 ? head.strLastModified : "";
}

void CResumeValidator::Remove(const std::string& target) {
  RemoveAt(CSafeFile::ValidatorPath(target));
}

void CResumeValidator::RemoveAt(const std::string& path) {
  struct stat st;
  std::string why;
  // Only a validator file of this user goes; anything else at its name is left as it is.
  if (::lstat(path.c_str(), &st) == 0 && CSafeFile::IsWritableRegularFile(st, why)) {
    ::unlink(path.c_str());
  }
}

}  // namespace httpimpl
}  // namespace vek
