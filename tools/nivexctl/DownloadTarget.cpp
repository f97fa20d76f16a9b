#include "DownloadTarget.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/NivexFileNames.h"
#include "vek/FileUtil.h"
#include "vek/SafeFile.h"
#include "vek/StagedFile.h"
#include "vek/ToolUtil.h"

namespace nivexctl {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Bytes of a regular file that have reached the disk, never more than its size (without
// following a link).
uint64_t OnDisk(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  return allocated < size ? allocated : size;
}

}  // namespace

CDownloadTarget::CDownloadTarget(const std::string& target, bool keepPartial)
    : m_strTarget(target), m_bKeepPartial(keepPartial) {
  m_strDir = vek::CToolUtil::GetFileDirPath(target);
  m_strPath = keepPartial ? nivex::filenames::PartialPath(target) : target;
}

std::string CDownloadTarget::InDir(const std::string& name) const {
  return (m_strDir == "/" ? "/" : m_strDir + "/") + name;
}

bool CDownloadTarget::Prepare(std::string& reason) {
  if (m_strTarget.empty() || m_strTarget.back() == '/') {
    reason = "FILE must name a file, not '" + m_strTarget + "'";
    return false;
  }
  if (vek::CDirUtil::IsDir(m_strTarget)) {
    reason = m_strTarget + " is a directory";
    return false;
  }
  // Note the missing directories, deepest first; the library creates them.
  m_vecCreatedDirs.clear();
  std::string dir = m_strDir;
  while (!dir.empty() && dir != "/" && dir != "." && !Exists(dir)) {
    m_vecCreatedDirs.push_back(dir);
    dir = vek::CToolUtil::GetFileDirPath(dir);
  }
  if (!dir.empty() && dir != "/" && dir != "." && !vek::CDirUtil::IsDir(dir)) {
    reason = dir + " is not a directory";
    return false;
  }
  return true;
}

bool CDownloadTarget::Commit(std::string& reason) {
  if (!m_bKeepPartial) return true;
  vek::CStagedFile publish;
  if (!publish.BeginWithFile(m_strTarget, m_strPath) || !publish.Commit(false)) {
    reason = "cannot move the download onto " + m_strTarget + ": " +
             std::strerror(vek::CToolUtil::GetLastErrorCode());
    return false;
  }
  // The partial file is gone, and with it what the library kept beside it to continue it.
  const std::string validator = vek::CSafeFile::ValidatorPath(m_strPath);
  if (Exists(validator)) vek::CFileUtil::RemoveFile(validator);
  return true;
}

void CDownloadTarget::Discard() const {
  // Only the downloads of this process have staging files, and at most one runs at a time.
  vek::CStagedFile::AbandonAll();
  if (!m_bKeepPartial || !Exists(m_strPath)) {
    for (const auto& dir : m_vecCreatedDirs) rmdir(dir.c_str());  // only empty ones go
  }
}

uint64_t CDownloadTarget::BytesOnDisk() const {
  uint64_t best = OnDisk(m_strPath);
  // The library's staging file of this download (or of a resumable restart beside the
  // partial file), found by its naming rule.
  DIR* dir = opendir(m_strDir.c_str());
  if (dir == nullptr) return best;
  const std::string name = vek::CToolUtil::GetFileName(m_strPath);
  while (struct dirent* entry = readdir(dir)) {
    if (!vek::CStagedFile::IsStagingName(name, entry->d_name)) continue;
    const uint64_t bytes = OnDisk(InDir(entry->d_name));
    if (bytes > best) best = bytes;
  }
  closedir(dir);
  return best;
}

}  // namespace nivexctl
