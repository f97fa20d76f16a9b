// Transfers into files: HttpGetToFile, HttpMaxSpeedGetToFile and HttpRangeGetToFile write a
// staging file beside the target, which replaces the target only on success (or the caller's
// staging file, which the caller commits); HttpResumableGetToFile continues its partial file in
// place. Each checks its record before anything is created, downloads (StreamDownload,
// RangeDownload, ResumeDownload), finishes the digest, and reports once.
//
// Thread-safe for different files; the pool is shared.
#pragma once

#include "CurlPool.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

enum class EFileMode { kStream, kMaxSpeed, kRange };

bool ToFile(CCurlPool& pool, HttpUtilInfo& info, const char* operation, EFileMode mode,
            const HttpTransferOptions& options, HttpTransferResult& result);

bool ToResumedFile(CCurlPool& pool, HttpUtilInfo& info, const char* operation,
                   const HttpTransferOptions& options, HttpTransferResult& result);

}  // namespace httpimpl
}  // namespace vek
