// Transfers into memory: Get, Post and PostFile, one request each (with its redirects) whose
// answer goes into the record's strResponse, bounded by the engine's body limit. An announced
// body is reserved whole; from kFollowFrom on, its buffer is written into the caller's staging
// file and digested by followers beside the transfer (CBodyTee, CBodyFollower) while helper
// threads fault its pages in ahead of it (CPrefault).
//
// Thread-safe for different records; the pool is shared.
#pragma once

#include <cstdint>

#include "CurlPool.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

// What the request sends: nothing (GET), the record's strPostData (POST), or the record's file
// as a multipart form (PostFile).
enum class EBody { kNone, kBuffer, kFile };

// Runs one operation into memory and reports it (Report.h): the record checked, the upload file
// opened, the exchange, the answer moved into strResponse on success (emptied on failure), and
// result filled (bytes, total, the MD5 when options.bDigest, whether the staging file holds the
// whole answer). maxBodyBytes is the engine's limit, unless options name their own.
bool ToMemory(CCurlPool& pool, uint64_t maxBodyBytes, HttpUtilInfo& info, const char* operation,
              EBody body, const HttpTransferOptions& options, HttpTransferResult& result,
              bool bBodyHostBound = false);

}  // namespace httpimpl
}  // namespace vek
