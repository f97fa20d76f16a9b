// CDownloadTarget: the user's FILE of one download of the tool, and the resumable download's
// partial file beside it (its name, its move onto FILE, its removal when a run is interrupted).
//
// The library already replaces a target only with a complete (and, when asked, verified)
// download, through its one owner for replacing files (vek::CStagedFile), and leaves an
// existing target as it was when a download fails. So the tool hands FILE itself to the
// library, stages nothing on top, and only keeps what the library cannot know:
// - the resumable download continues a partial file, ".NAME.nivexctl-partial" beside FILE, so
//   the next run finds it; the library opens it without following links and refuses one that
//   is not a plain file of this user, and keeps the validator of its answer beside it
//   (vek::CSafeFile::ValidatorPath). Only a complete, verified partial file replaces FILE
//   (through vek::CStagedFile, with the same checks of FILE), so no half-written FILE appears,
//   and its validator goes with it;
// - directories the download had to create are removed again when it fails, if still empty;
// - an interrupted run removes the library's staging files of every download in flight
//   (vek::CStagedFile::AbandonAll); a resumable run keeps its partial file.
//
// Failure: Prepare and Commit return false with a reason. Discard never fails visibly.
// Not thread-safe, except Discard and BytesOnDisk, which the interrupt handler and the progress
// line call from their threads (they only look at and remove files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nivexctl {

class CDownloadTarget {
 public:
  CDownloadTarget(const std::string& target, bool keepPartial);

  // Checks the target (not a directory) and notes which directories above it are missing.
  bool Prepare(std::string& reason);
  // Makes the download the user's FILE: the resumable download's partial file replaces FILE;
  // the other kinds are in place already.
  bool Commit(std::string& reason);
  // Removes the library's staging files in flight (unless the resumable download's partial
  // file, which is kept) and the directories the download created (when empty).
  void Discard() const;

  // The file the library downloads into: FILE, or the resumable download's partial file.
  const std::string& Path() const { return m_strPath; }
  const std::string& File() const { return m_strTarget; }
  bool KeepsPartial() const { return m_bKeepPartial; }
  // Bytes of this download on disk so far: the partial file, or the library's staging file
  // beside FILE (allocated blocks, so a file sized up front does not count as complete).
  uint64_t BytesOnDisk() const;

 private:
  // name in the target's directory.
  std::string InDir(const std::string& name) const;

  std::string m_strTarget;
  std::string m_strDir;
  std::string m_strPath;
  bool m_bKeepPartial;
  std::vector<std::string> m_vecCreatedDirs;  // missing before the download, deepest first
};

}  // namespace nivexctl
