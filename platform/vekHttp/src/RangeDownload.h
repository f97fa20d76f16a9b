// The ranged download behind CHttpUtil::HttpRangeGetToFile.
//
// The first request asks for the first range; its Content-Range tells the size. A file larger
// than that range is fetched in parts over several connections at once (each part on its own
// pooled handle and thread, written with pwrite at its offset). Every part must come back as
// 206 with exactly the Content-Range asked for, and with exactly that many bytes; a part that
// fails is asked again up to kMaxAttempts times. A server that answers the first range with 200
// is read as one stream in that same request; one that answers with a broken or unsatisfiable
// range, or ignores ranges later on, is read again as one plain stream.
//
// Thread-safety: one call per temporary file; the pool is shared and thread-safe.
#pragma once

#include <cstdint>

#include "CurlPool.h"
#include "HttpTransfer.h"
#include "TempTarget.h"

namespace vek {
namespace httpimpl {

struct RangePlan {
  static constexpr uint64_t kFirstRange = 4ull << 20;  // also the size below which one request does
  static constexpr uint64_t kMinPart = 1ull << 20;
  static constexpr uint64_t kMaxPart = 8ull << 20;
  static constexpr int kConnections = 4;
  static constexpr int kMaxAttempts = 3;
};

// Downloads info.strUrl into target (already created). True on success; outcome holds the
// final status and codes either way.
bool RangeDownload(CCurlPool& pool, const HttpUtilInfo& info, CTempTarget& target,
                   Outcome& outcome);

}  // namespace httpimpl
}  // namespace vek
