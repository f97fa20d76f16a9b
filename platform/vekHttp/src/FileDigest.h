// CFileDigest: the MD5 of a file that a download is writing.
//
// The download tells it which leading bytes of the file are final (Advance) and when the file
// starts again from byte 0 (Restart); Finish() gives the MD5 of the file's first n bytes. A
// follower thread, started with the first Advance(), reads the final bytes back through the
// descriptor (from the page cache) and hashes them while the download goes on, so the digest
// ends shortly after the last byte instead of a whole pass after it. The download never waits
// for it until Finish(). A resumed file's prefix is final from the start: it is hashed while the
// rest arrives.
//
// Advance, Restart and Finish may be called from the download's threads (they lock); Finish by
// the download's own thread once every writer is done. A digest that is not enabled does
// nothing and finishes with an empty text. A restart counts as one extra pass in Finish().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "vek/AlgorithmUtil.h"
#include "vek/MutexUtil.h"

namespace vek {
namespace httpimpl {

class CFileDigest {
 public:
  CFileDigest(int fd, bool bEnabled);
  ~CFileDigest();
  CFileDigest(const CFileDigest&) = delete;
  CFileDigest& operator=(const CFileDigest&) = delete;

  bool Enabled() const { return m_bEnabled; }
  // The file's bytes [0, n) will not change any more.
  void Advance(uint64_t n) VEK_EXCLUDES(m_lock);
  // The file is being written again from byte 0 (through fd when it is not -1: the new content
  // went into another file).
  void Restart(int fd = -1) VEK_EXCLUDES(m_lock);
  // The lower-case hexadecimal MD5 of the file's bytes [0, n); empty when not enabled or the
  // file could not be read. rereads grows by the passes over the file the digest needed beyond
  // following the download.
  std::string Finish(uint64_t n, uint32_t& rereads) VEK_EXCLUDES(m_lock);
  // Ends the follower without a result; the descriptor may be closed afterwards. The
  // destructor does the same.
  void Stop() VEK_EXCLUDES(m_lock);

 private:
  void Follow() VEK_EXCLUDES(m_lock);
  bool HashRange(int fd, uint64_t from, uint64_t to, char* buffer);

  CStdMutex m_lock;
  std::condition_variable m_wake;  // more bytes are final, a restart, or quit
  std::condition_variable m_done;  // the follower hashed up to m_nFinal
  int m_nFd VEK_GUARDED_BY(m_lock);
  const bool m_bEnabled;
  bool m_bStarted VEK_GUARDED_BY(m_lock) = false;
  bool m_bRestarted VEK_GUARDED_BY(m_lock) = false;
  bool m_bFailed VEK_GUARDED_BY(m_lock) = false;
  bool m_bQuit VEK_GUARDED_BY(m_lock) = false;
  uint64_t m_nFinal VEK_GUARDED_BY(m_lock) = 0;
  uint64_t m_nHashed VEK_GUARDED_BY(m_lock) = 0;
  uint64_t m_nGeneration VEK_GUARDED_BY(m_lock) = 0;
  // Whose bytes m_nHashed and m_digest hold.
  uint64_t m_nHashedGeneration VEK_GUARDED_BY(m_lock) = 0;
  CMd5Digest m_digest;  // used by the follower, or under m_lock by Finish
  // Started under m_lock by the first Advance(); joined by Stop() or Finish(), when no
  // Advance() can come any more.
  std::thread m_follower;
};

}  // namespace httpimpl
}  // namespace vek
