// ResumeDownload: HttpResumableGetToFile, which continues the partial file info.strFilePath in
// place (see HttpUtil.h): it asks for the missing tail with If-Range and the partial file's
// validator (ResumeValidator.h), continues on a 206 from exactly the partial size, and starts
// again beside the partial file on a 200 (the caller's staging file, or its own), so a failed
// restart costs nothing of what earlier calls fetched. Each answer must make progress; the
// time limit ends the rest.
//
// Thread-safe for different files; the pool is shared.
#pragma once

#include "CurlPool.h"
#include "Outcome.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

bool ResumeDownload(CCurlPool& pool, const HttpUtilInfo& info, const HttpTransferOptions& options,
                    Outcome& outcome, HttpTransferResult& result);

}  // namespace httpimpl
}  // namespace vek
