// The ranged download behind CHttpUtil::HttpRangeGetToFile.
//
// The first request asks for the first range; its Content-Range tells the size. A size beyond
// the free space of the target's file system, or beyond kMaxDownloadTotal, is refused before
// anything else is asked for. A file larger than the first range is fetched in parts over several
// connections at once (each part on its own pooled handle and thread, written with pwrite at its
// offset); parts are made as workers need them, never all up front. Every part must come back as
// 206 with exactly the Content-Range asked for, and with exactly that many bytes; a part that
// fails is asked again up to kMaxAttempts times. A server that answers the first range with 200
// is read as one stream in that same request; one that answers with a broken or unsatisfiable
// range, or answers a later part with another range or with 200, is read again as one plain
// stream.
//
// Thread-safety: one call per file; the pool is shared and thread-safe.
#pragma once

#include <cstdint>

#include "CurlPool.h"
#include "FileDigest.h"
#include "Outcome.h"
#include "Progress.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

struct RangePlan {
  static constexpr uint64_t kFirstRange = 4ull << 20;  // also the size below which one request does
  static constexpr uint64_t kMinPart = 1ull << 20;
  static constexpr uint64_t kMaxPart = 2ull << 20;
  static constexpr int kConnections = 4;
  static constexpr int kMaxAttempts = 3;
};

// Downloads info.strUrl into fd (an empty file, positioned at 0). True on success; outcome
// holds the final status and codes either way, result the total and the bytes written.
bool RangeDownload(CCurlPool& pool, const HttpUtilInfo& info, int fd, CFileDigest& digest,
                   CProgress& progress, Outcome& outcome, HttpTransferResult& result);

}  // namespace httpimpl
}  // namespace vek
