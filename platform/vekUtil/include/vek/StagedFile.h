// CStagedFile: the one way a file of the caller is replaced.
//
// New content is written into a staging file beside the target and renamed over the target only
// when it is complete (and, for a download, verified), so a reader sees the whole old content or
// the whole new one and a failure leaves the old file as it was. Everything that replaces a file
// (the atomic CFileUtil::WriteNewFile, the engine's file downloads, the HTTP downloads, the tool)
// goes through this class.
//
// Rules, all checked without following links (see SafeFile.h for why):
// - An existing target must be a regular file of this process's user or of root, with one hard
//   link; a symbolic link, a directory, a FIFO or another user's file at the target makes Begin()
//   fail with a log line, and nothing is created or renamed.
// - The staging file is hidden beside the target, ".<name>.<16 random hex digits>.stage",
//   created exclusively with mode 0600 inside the directory opened once, so it can be neither
//   guessed nor planted; it is removed on every failure.
// - A staging file is locked (flock) while it is in use, so one that a killed process left is
//   known by its missing lock: Begin() and BeginWithFile() remove the staging files of their
//   target that nobody holds (only names of this pattern for that target, never through a link,
//   only files that the rule for a target accepts, each under the lock this process then takes),
//   and never one that another process or thread is still writing.
// - On Commit() the new file takes the target's mode without set-uid, set-gid and sticky bits
//   (and, for a root process, its owner and group); a file that did not exist gets newMode
//   (0644 unless the caller says otherwise) less the umask, so a download of a root process is
//   never writable by others whatever its umask; SetAccess() gives it a mode and group of the
//   caller's instead.
// - Commit(true) is durable: the content is flushed before the rename and the rename is flushed
//   after it, so a power loss leaves the old or the new content. Commit(false) is atomic only.
// Failures are logged at level 3 (source "StagedFile") naming the caller's target, never the
// hidden file, and set the thread's last error code (CToolUtil::GetLastErrorCode).
//
// One object serves one replacement on one thread. AbandonAll() may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "vek/VekExport.h"

namespace vek {

class VEK_UTIL_API CStagedFile {
 public:
  CStagedFile() = default;
  // Abandons a replacement that was not committed.
  ~CStagedFile();
  CStagedFile(const CStagedFile&) = delete;
  CStagedFile& operator=(const CStagedFile&) = delete;

  // Checks the target and creates the staging file. False (with a log line) when the target is
  // refused or the staging file cannot be made; nothing is left behind then.
  bool Begin(const std::string& target, mode_t newMode = 0644);
  // Like Begin(), but the new content is a file that the caller wrote already in the target's
  // directory (a finished partial download); it is checked like a target and renamed on Commit().
  bool BeginWithFile(const std::string& target, const std::string& source);

  bool IsActive() const { return m_nDirFd >= 0; }
  // The staging file, open for reading and writing at its end; -1 when not active.
  int Fd() const { return m_nFd; }
  const std::string& Target() const { return m_strTarget; }

  // Gives the new file exactly mode (permission bits) and, unless group is -1, that group,
  // instead of what the rules above take from the target: for a file whose access follows from
  // what it holds (a secret), not from the file it replaces. Set on the staging file before the
  // rename, so the content is never readable by more than mode allows, and a failure to set it
  // leaves the target as it was. Call after Begin() or BeginWithFile().
  void SetAccess(mode_t mode, gid_t group = static_cast<gid_t>(-1));

  // Empties the staging file for a new attempt.
  bool Truncate();
  // Appends data to the staging file.
  bool Append(const char* data, size_t size);
  // Replaces the target with the staging file (see the rules above). False leaves the target as
  // it was and removes the staging file.
  bool Commit(bool bDurable);
  // Removes the staging file; the target stays as it was. Safe to call at any time.
  void Abandon();

  // Removes every staging file of the process that is not committed yet, for a process that is
  // about to end on a signal. The objects stay usable: their Commit() then fails.
  static void AbandonAll();
  // Removes the staging files of target that no replacement in progress holds, as Begin()
  // does, for a caller that writes target in place (the resumable download's partial file).
  // Quiet when nothing is removed; never fails visibly.
  static void RemoveStale(const std::string& target);
  // True when name (a file name, no directory) is a staging name of targetName.
  static bool IsStagingName(const std::string& targetName, const std::string& name);

 private:
  bool Open(const std::string& target, int& dirFd, std::string& name);
  // Opens the target's directory and checks the target (and that source, when given, lies in
  // the same directory); false with the log line and everything closed again.
  bool OpenAndCheck(const std::string& target, const std::string* source, bool& bExists);
  bool CheckTarget(bool& bExists);
  void Register();
  void Close();

  std::string m_strTarget;
  std::string m_strName;  // file name of the target in its directory
  // File name of the staging file. While the object is registered (from Begin() to the end of
  // Commit() or Abandon()) AbandonAll() on another thread reads and clears it, under the
  // registry's lock in StagedFile.cpp, which the owner then takes too.
  std::string m_strStagingName;
  int m_nDirFd = -1;
  int m_nFd = -1;
  bool m_bAdopted = false;    // the staging file is the caller's (BeginWithFile)
  bool m_bOwnAccess = false;  // SetAccess() decided the mode and group, not the target
  mode_t m_nMode = 0600;
  bool m_bChown = false;
  uid_t m_nUid = 0;
  gid_t m_nGid = 0;
};

}  // namespace vek
