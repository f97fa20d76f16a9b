// Downloads into files: one plain stream (HttpGetToFile, HttpMaxSpeedGetToFile and the fallback
// of the ranged download) and the resumable download.
//
// Only the body of a 2xx answer is written; an error page is read and dropped, so it never
// reaches a file. Thread-safe for different files; the pool is shared.
#pragma once

#include <cstdint>

#include "CurlPool.h"
#include "FileDigest.h"
#include "HttpTransfer.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// libcurl's receive buffer for file downloads: fewer, larger writes.
constexpr long kFileBufferSize = 256 * 1024;

// One GET written into fd from its current position, which must be byte 0 of the content
// (the digest follows the bytes from there). maxSpeed 0 means no limit. True when the transfer
// completed with a 2xx status and every byte was written; written tells how many bytes were.
bool StreamDownload(CCurlPool& pool, const HttpUtilInfo& info, int fd, uint32_t timeoutMs,
                    uint64_t maxSpeed, CFileDigest& digest, uint64_t& written, Outcome& outcome);

// HttpResumableGetToFile: continues info.strFilePath in place (see HttpUtil.h).
bool ResumeDownload(CCurlPool& pool, const HttpUtilInfo& info,
                    const HttpTransferOptions& options, Outcome& outcome,
                    HttpTransferResult& result);

}  // namespace httpimpl
}  // namespace vek
