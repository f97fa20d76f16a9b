// StreamDownload: one GET written into a file as one plain stream (HttpGetToFile,
// HttpMaxSpeedGetToFile, and the fallback of the ranged download), optionally held to a speed
// limit, optionally with the disk writes started while the body arrives.
//
// Thread-safe for different files; the pool is shared.
#pragma once

#include <cstdint>

#include "CurlPool.h"
#include "FileDigest.h"
#include "Outcome.h"
#include "Progress.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// One GET written into fd from its current position, which must be byte 0 of the content
// (the digest follows the bytes from there). maxSpeed 0 means no limit. With bFlushEarly the
// disk writes start while the body arrives (CFlushingWriter), for a caller that flushes the file
// right after. True when the transfer completed with a 2xx status and every byte was written;
// written tells how many bytes were.
bool StreamDownload(CCurlPool& pool, const HttpUtilInfo& info, int fd, uint32_t timeoutMs,
                    uint64_t maxSpeed, CFileDigest& digest, CProgress& progress, uint64_t& written,
                    Outcome& outcome, bool bFlushEarly = false);

}  // namespace httpimpl
}  // namespace vek
