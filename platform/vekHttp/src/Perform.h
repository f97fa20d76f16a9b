// Running one hop: the state libcurl's callbacks write into while it runs (TransferContext), the
// stall watch with the caller's abort flag, and the perform loop on the slot's multi handle,
// which turns what libcurl reports into the hop's Outcome.
//
// A context belongs to one transfer on one thread at a time.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Outcome.h"
#include "ResponseHead.h"

namespace vek {
namespace httpimpl {

// Per-transfer state that libcurl's callbacks write into: the response head, the error text,
// and the stall watch (the last time a byte moved while bytes were due to move).
struct TransferContext {
  ResponseHead head;
  char szError[CURL_ERROR_SIZE] = {0};
  std::chrono::steady_clock::time_point lastMove;
  curl_off_t nLastDown = -1;
  curl_off_t nLastUp = -1;
  uint32_t nStallSeconds = 0;
  uint32_t nUserTimeoutMs = 0;  // TCP_USER_TIMEOUT of the sockets this transfer opens
  bool bWatching = false;  // bytes are due to move: a body is being sent or an answer has begun
  bool bStalled = false;
  const std::atomic<bool>* pAbort = nullptr;  // set: abort as soon as it turns true
};

// Stall watch: a transfer in which no byte moves for the stall limit
// (CHttpUtil::GetStallLimitSeconds) ends, even when its time limit is far away, and one whose
// abort flag turns true ends at once. Sets libcurl's progress callback on handle; a transfer
// whose time limit (timeoutMs) falls within the stall limit is spared the progress calls unless
// it must be abortable.
void WatchStalls(CURL* handle, uint32_t timeoutMs, TransferContext& context);

// Runs the hop on the slot's multi handle (or, without one, on its own) and fills outcome:
// libcurl's code, the final status, the socket's errno and the detail for the log line (a
// refused transfer coding, the stall limit, libcurl's error text).
void Perform(CURL* handle, CURLM* multi, TransferContext& context, Outcome& outcome);

}  // namespace httpimpl
}  // namespace vek
