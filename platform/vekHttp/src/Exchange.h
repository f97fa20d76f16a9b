// Exchange: one request of an operation with its redirects, hop by hop, each hop on a fresh easy
// handle of the pool with the common options (CommonOptions.h), the operation's own setup, and
// the perform loop (Perform.h); the redirect rule (Redirect.h) decides whether and where the
// next hop goes. The operations of the engine (the transfers into memory and into files) all
// send their requests through it.
//
// Safe from any thread, each exchange with its own context and outcome; the pool is shared.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CurlPool.h"
#include "Outcome.h"
#include "Perform.h"
#include "vek/HttpUtil.h"

namespace vek {
namespace httpimpl {

enum class EMethod { kGet, kPost, kMimePost };

// One request with its redirects. The engine follows redirects itself, each hop on a fresh easy
// handle: at most 5, http and https only, never from https to http; the port override applies
// while the host stays the request's own, and host-bound header lines are left out on a hop to
// another origin (scheme, host and port). A POST turns into a GET on a 301, 302 or 303, as
// browsers and libcurl do.
struct ExchangePlan {
  EMethod eMethod = EMethod::kGet;
  uint32_t nTimeoutMs = 0;                    // the whole exchange, all hops
  const std::atomic<bool>* pAbort = nullptr;  // set: abort as soon as it turns true
  std::vector<std::string> vecHeaders;        // the engine's own header lines, on every hop
  // The body is as bound to the request's origin as the host-bound header lines: a 307 or 308
  // that would send it to another origin ends the exchange instead.
  bool bBodyHostBound = false;
  // Called for each hop after the common options: sets the write callback and what the method
  // sends (the method is the one of that hop). False stops the exchange; setup then fills the
  // outcome.
  std::function<bool(CURL* handle, EMethod method, Outcome& outcome)> fnSetup;
};

// Runs the exchange; outcome holds libcurl's code, the final status and the detail, and
// context.head the final response's head.
void Exchange(CCurlPool& pool, const HttpUtilInfo& info, const ExchangePlan& plan,
              TransferContext& context, Outcome& outcome);

// Milliseconds left until deadline, at least 1.
uint32_t RemainingMs(std::chrono::steady_clock::time_point deadline);

}  // namespace httpimpl
}  // namespace vek
