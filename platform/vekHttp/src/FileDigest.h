// CFileDigest: the MD5 of a file that a download is writing.
//
// The download tells it which leading bytes of the file are final (Advance) and when the file
// starts again from byte 0 (Restart); Finish() gives the MD5 of the file's first n bytes. The
// digest reads the file back through its descriptor, so the download never waits for it while
// bytes arrive.
//
// Advance and Restart are called by the threads of one download, in the order their bytes
// became final; Finish by the download's own thread once every writer is done. A digest that is
// not enabled does nothing and finishes with an empty text.
#pragma once

#include <cstdint>
#include <string>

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
  void Advance(uint64_t n);
  // The file is being written again from byte 0 (through fd when it is not -1: the new content
  // went into another file).
  void Restart(int fd = -1);
  // The lower-case hexadecimal MD5 of the file's bytes [0, n); empty when not enabled or the
  // file could not be read. rereads grows by the passes over the file the digest needed beyond
  // following the download.
  std::string Finish(uint64_t n, uint32_t& rereads);

 private:
  int m_nFd;
  bool m_bEnabled;
  bool m_bRestarted = false;
};

}  // namespace httpimpl
}  // namespace vek
