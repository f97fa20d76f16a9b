// Files and directories.
//
// Every operation that fails records the system error code (errno) for the calling thread, which
// CToolUtil::GetLastErrorCode() then returns; none throws.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "vek/VekExport.h"

namespace vek {

// A point in wall-clock time, in whole seconds since the epoch.
class VEK_UTIL_API CTimeUtil {
 public:
  CTimeUtil();  // now, by the wall clock of the clock seam (OSInfo.h)
  explicit CTimeUtil(time_t seconds);
  time_t ToTime_t() const;

 private:
  time_t m_tTime;
};

class VEK_UTIL_API CFileUtil {
 public:
  // Default cap of ReadFullFile, 100 MiB.
  static constexpr uint64_t kDefaultReadCap = 104857600;

  // True for an existing regular file (symbolic links followed).
  static bool IsFile(const std::string& path);

  // Reads the whole file, to its end (files under /proc report a size of 0, so the size is
  // never trusted). Fails, with the content emptied and the error EFBIG, when the file holds
  // more than cap bytes; fails on a directory.
  static bool ReadFullFile(const std::string& path, std::string& content,
                           uint64_t cap = kDefaultReadCap);
  static bool ReadFullFile(const std::string& path, std::vector<signed char>& content,
                           uint64_t cap = kDefaultReadCap);

  // Reads the file's lines, without their line breaks (a "\r" before "\n" is kept), into lines
  // (replacing what it held). maxLines bounds the number of lines read; the rest of the file
  // is ignored. False when the file cannot be opened.
  static bool ReadFileLineToList(const std::string& path, std::vector<std::string>& lines,
                                 size_t maxLines);

  // bAppend false: replaces the file's content atomically and durably, through CStagedFile
  // (StagedFile.h): the content goes into a hidden file in the same directory, which is flushed
  // to disk and renamed over the target, so a crash or a full disk leaves either the old or the
  // new content, never a mix, and a failed write removes the hidden file and keeps the old
  // content. An existing target keeps its mode (without set-uid, set-gid, sticky) and, for a
  // root process, its owner and group; a new file gets newFileMode less the umask (0644 in the
  // three-argument form). A symbolic link, a directory, a FIFO, a file of another user or a
  // file with other hard links as the target is refused (see SafeFile.h).
  // bAppend true: appends the content to the file, creating it when missing, with the same
  // refusals.
  static bool WriteNewFile(const std::string& path, const std::string& content, bool bAppend);
  static bool WriteNewFile(const std::string& path, const std::string& content, bool bAppend,
                           uint32_t newFileMode);

  // Removes a file (not a directory). False when it cannot be removed; a missing file is a
  // failure with ENOENT.
  static bool RemoveFile(const std::string& path);

  // Last modification time; CTimeUtil(0) when the file cannot be examined.
  static CTimeUtil GetFileLastModifiedTime(const std::string& path);

  // Size in bytes, or -1 when the file cannot be examined.
  static int64_t GetFileSize(const std::string& path);

  // Writes all of data to an open descriptor (across short writes and interruptions) for a file
  // the caller flushes right after: a large buffer goes in pieces whose disk write is started at
  // once, so the caller's fsync finds most of it already on its way. The fsync stays the
  // caller's. False, with the error code recorded, when a write fails.
  static bool WriteForFlush(int fd, const char* data, size_t size);
};

// Writes a file front to back, from its descriptor's position at construction (byte 0), for a
// caller that flushes it at the end (fsync, or CStagedFile::Commit(true)): every full piece of
// kPiece bytes has its disk write started as soon as it is in the page cache, and the write of
// the piece two pieces back is waited for, so the final flush finds most of the file on its way
// and the file's dirty pages stay bounded. One object per file and thread. Write() fails, with
// the thread's last error code set, when a write fails.
class VEK_UTIL_API CFlushingWriter {
 public:
  static constexpr size_t kPiece = 8u << 20;
  explicit CFlushingWriter(int fd);
  bool Write(const char* data, size_t size);
  uint64_t Written() const { return m_nWritten; }

 private:
  int m_nFd;
  uint64_t m_nWritten = 0;
  size_t m_nPending = 0;  // bytes of the current piece written so far
};

class VEK_UTIL_API CDirUtil {
 public:
  // True for an existing directory (symbolic links followed).
  static bool IsDir(const std::string& path);
  // Creates the directory with every missing level above it (mode 0755 less the umask). True
  // when the directory exists afterwards.
  static bool MakeDirPath(const std::string& path);
};

}  // namespace vek
