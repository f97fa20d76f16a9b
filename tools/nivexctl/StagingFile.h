// CStagingFile: where a download lands before it becomes the user's file.
//
// The library writes the download into a hidden file beside the target (".NAME.nivexctl-PID",
// or ".NAME.nivexctl-partial" for a resumable download, so that the next run continues it);
// only a download that succeeded (and was verified, when asked) is renamed onto the target.
// That way a failed or interrupted download never changes or removes an existing FILE, and no
// half-written FILE appears. Directories the download had to create are removed again when it
// fails, if they are still empty.
//
// Failure: Prepare and Commit return false with a reason. Discard never fails visibly.
// Not thread-safe, except Discard and BytesOnDisk, which the interrupt handler and the progress
// line call from their threads (they only look at and remove files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nivexctl {

class CStagingFile {
 public:
  CStagingFile(const std::string& target, bool keepPartial);

  // Checks the target (not a directory) and notes which directories above it are missing.
  bool Prepare(std::string& reason);
  // Renames the staging file onto the target.
  bool Commit(std::string& reason);
  // Removes the staging file (unless it is a partial file to keep), the engine's temporary
  // files beside it and the directories that the download created (when empty).
  void Discard() const;

  const std::string& Path() const { return m_strStaging; }
  const std::string& Target() const { return m_strTarget; }
  bool KeepsPartial() const { return m_bKeepPartial; }
  // Bytes that have reached the disk so far in the staging file or the engine's temporary
  // files beside it (the largest of them; allocated blocks, so a file preallocated at its
  // full size does not count as complete).
  uint64_t BytesOnDisk() const;

 private:
  void RemoveStagingFiles() const;

  std::string m_strTarget;
  std::string m_strDir;
  std::string m_strStagingName;  // file name of the staging file, without directory
  std::string m_strStaging;
  bool m_bKeepPartial;
  std::vector<std::string> m_vecCreatedDirs;  // missing before the download, deepest first
};

}  // namespace nivexctl
