#include "StagingFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nivexctl {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

CStagingFile::CStagingFile(const std::string& target, bool keepPartial)
    : m_strTarget(target), m_bKeepPartial(keepPartial) {
  size_t slash = target.rfind('/');
  m_strDir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  m_strStagingName = "." + name + (keepPartial ? ".nivexctl-partial"
                                               : ".nivexctl-" + std::to_string(getpid()));
  m_strStaging = (m_strDir == "/" ? "/" : m_strDir + "/") + m_strStagingName;
}

bool CStagingFile::Prepare(std::string& reason) {
  if (m_strTarget.empty() || m_strTarget.back() == '/') {
    reason = "FILE must name a file, not '" + m_strTarget + "'";
    return false;
  }
  if (IsDirectory(m_strTarget)) {
    reason = m_strTarget + " is a directory";
    return false;
  }
  // Note the missing directories, deepest first; the library creates them.
  m_vecCreatedDirs.clear();
  std::string dir = m_strDir;
  while (!dir.empty() && dir != "/" && dir != "." && !Exists(dir)) {
    m_vecCreatedDirs.push_back(dir);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
  }
  if (!dir.empty() && dir != "/" && dir != "." && !IsDirectory(dir)) {
    reason = dir + " is not a directory";
    return false;
  }
  return true;
}

bool CStagingFile::Commit(std::string& reason) {
  if (std::rename(m_strStaging.c_str(), m_strTarget.c_str()) != 0) {
    reason = "cannot move the download onto " + m_strTarget + ": " + std::strerror(errno);
    Discard();
    return false;
  }
  return true;
}

void CStagingFile::RemoveStagingFiles() const {
  // The engine keeps its temporary files beside the file it was given, named after it.
  DIR* dir = opendir(m_strDir.c_str());
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.find(m_strStagingName) == std::string::npos) continue;
    if (m_bKeepPartial && name == m_strStagingName) continue;
    std::string path = (m_strDir == "/" ? "/" : m_strDir + "/") + name;
    unlink(path.c_str());
  }
  closedir(dir);
}

void CStagingFile::Discard() const {
  RemoveStagingFiles();
  if (!m_bKeepPartial || !Exists(m_strStaging)) {
    for (const auto& dir : m_vecCreatedDirs) rmdir(dir.c_str());  // only empty ones go
  }
}

uint64_t CStagingFile::BytesOnDisk() const {
  uint64_t best = 0;
  DIR* dir = opendir(m_strDir.c_str());
  if (dir == nullptr) return 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.find(m_strStagingName) == std::string::npos) continue;
    struct stat st;
    std::string path = (m_strDir == "/" ? "/" : m_strDir + "/") + name;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    uint64_t bytes = allocated < static_cast<uint64_t>(st.st_size) ? allocated
                                                                   : static_cast<uint64_t>(st.st_size);
    if (bytes > best) best = bytes;
  }
  closedir(dir);
  return best;
}

}  // namespace nivexctl
