// What every download into a file shares (the stream, the ranged parts, the resumable
// download): the record its body callback keeps for one answer, libcurl's receive buffer, the
// check of an announced size against the target's file system. Their writes go through the
// loops of PosixIo.h.
//
// Only the body of a 2xx answer is written; an error page is read and dropped, so it never
// reaches a file. Pure but for the file system's free space; safe from any thread.
#pragma once

#include <cstdint>

#include "FileDigest.h"
#include "Outcome.h"
#include "Progress.h"
#include "ResponseHead.h"

namespace vek {
namespace httpimpl {

// libcurl's receive buffer for file downloads: fewer, larger writes.
constexpr long kFileBufferSize = 256 * 1024;

// No download of the agent is larger; a bigger announced size is a server's lie.
constexpr uint64_t kMaxDownloadTotal = 1ull << 40;

// What the body callback of every download into a file keeps for one answer: its head, the
// descriptor the bytes go to, how many bytes it wrote, the errno of a failed write, and the
// digest and progress the bytes feed. The callbacks share its first steps: a body that is not a
// 2xx answer's is dropped (TakesBody), the head is judged once, at the first bytes (FirstBytes),
// and the bytes go to the file at their offset (WriteAt).
struct FileSink {
  const ResponseHead* pHead = nullptr;
  int nFd = -1;
  uint64_t nWritten = 0;
  int nErr = 0;
  CFileDigest* pDigest = nullptr;
  CProgress* pProgress = nullptr;
  bool bStarted = false;  // the body's first bytes came

  // Whether the current answer's body goes to the file: only a 2xx answer's does.
  bool TakesBody() const { return Is2xx(pHead->nStatus); }
  // True once, at the body's first bytes.
  bool FirstBytes() {
    const bool first = !bStarted;
    bStarted = true;
    return first;
  }
  // Writes the bytes at offset of the file and counts them; false, with nErr, when the write
  // failed.
  bool WriteAt(const char* data, size_t length, uint64_t offset);
};

// Whether a file of total bytes fits where fd lies, present bytes of it being there already:
// false, with outcome saying why (the announced size, beyond any download or more than the free
// space of the file system), when it cannot. A server's claim is checked before the engine
// writes by it, so a lie can neither size a huge file nor fill the disk.
bool TotalFits(int fd, uint64_t total, uint64_t present, Outcome& outcome);

}  // namespace httpimpl
}  // namespace vek
