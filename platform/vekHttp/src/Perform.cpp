#include "Perform.h"

#include <string>

#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

namespace {

// Called by libcurl at least once a second while a transfer runs, also when nothing moves.
int ProgressCallback(void* user, curl_off_t, curl_off_t down, curl_off_t upTotal, curl_off_t up) {
  TransferContext& context = *static_cast<TransferContext*>(user);
  if (context.pAbort && context.pAbort->load()) return 1;
  auto now = std::chrono::steady_clock::now();
  // Bytes are due to move while a body is being sent and once the answer has begun; in between
  // the server may think as long as the caller's time limit allows.
  const bool watching = context.head.nStatus != 0 || (upTotal > 0 && up < upTotal);
  if (!watching || !context.bWatching) {
    context.bWatching = watching;
    context.nLastDown = down;
    context.nLastUp = up;
    context.lastMove = now;
    return 0;
  }
  if (down != context.nLastDown || up != context.nLastUp) {
    context.nLastDown = down;
    context.nLastUp = up;
    context.lastMove = now;
    return 0;
  }
  if (now - context.lastMove >= std::chrono::seconds(context.nStallSeconds)) {
    context.bStalled = true;
    return 1;
  }
  return 0;
}

// What curl_easy_perform does, on the slot's kept multi handle (whose connection cache thus
// outlives the easy handle): run until the transfer is done; libcurl enforces its time limits.
CURLcode PerformOnMulti(CURL* handle, CURLM* multi) {
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool done = false;
  int running = 1;
  while (!done) {
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code == CURLM_OK && running > 0) code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (code == CURLM_OUT_OF_MEMORY)
      result = CURLE_OUT_OF_MEMORY;
    else if (code != CURLM_OK)
      result = CURLE_FAILED_INIT;
    if (code != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
        done = true;
      }
    }
    if (running == 0 && !done) break;  // cannot happen; never wait for nothing
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

}  // namespace

void WatchStalls(CURL* handle, uint32_t timeoutMs, TransferContext& context) {
  // libcurl's own low-speed check averages over several seconds and would notice a stall only
  // seconds later. A time limit within the stall limit strikes first anyway.
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &ProgressCallback);
  context.nStallSeconds = CHttpUtil::GetStallLimitSeconds();
  const bool watch = timeoutMs > context.nStallSeconds * 1000ull || context.pAbort;
  context.bWatching = false;
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &context);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, watch ? 0L : 1L);
}

void Perform(CURL* handle, CURLM* multi, TransferContext& context, Outcome& outcome) {
  context.szError[0] = '\0';
  context.lastMove = std::chrono::steady_clock::now();
  outcome.eCurl = multi != nullptr ? PerformOnMulti(handle, multi) : curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  outcome.nStatus = status;
  long osErrno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
  outcome.nOsErrno = osErrno;
  if (!context.head.strUnaskedCoding.empty()) {
    outcome.eCurl = CURLE_BAD_CONTENT_ENCODING;
    outcome.strDetail = "transfer coding " + context.head.strUnaskedCoding + " was not asked for";
  }
  if (context.bStalled && outcome.eCurl == CURLE_ABORTED_BY_CALLBACK) {
    outcome.bStalled = true;
    outcome.strDetail =
        "no byte moved for " + std::to_string(context.nStallSeconds) + " s (stall limit)";
  }
  if (outcome.eCurl != CURLE_OK && outcome.strDetail.empty()) {
    outcome.strDetail = context.szError[0] ? context.szError : curl_easy_strerror(outcome.eCurl);
  }
}

}  // namespace httpimpl
}  // namespace vek
