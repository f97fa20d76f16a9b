#include "Exchange.h"

#include <optional>

#include "CommonOptions.h"
#include "HeaderList.h"
#include "Redirect.h"

namespace vek {
namespace httpimpl {

namespace {

// One hop of an exchange: where it goes and how, and where a redirect answer points.
struct Hop {
  std::string strUrl;
  EMethod eMethod = EMethod::kGet;
  int32_t nPort = -1;         // the record's port override, -1 where it does not apply
  bool bOtherOrigin = false;  // the host-bound header lines stay behind
  uint32_t nTimeoutMs = 0;
  bool bRedirected = false;  // the answer was a redirect that names a place to go
  std::string strLocation;   // that place
};

// Runs hop on a fresh handle of the pool: the common options, the plan's setup for its method,
// the perform loop. False when the hop did not run (outcome says why); true when it ran, outcome
// telling how it ended.
bool RunHop(CCurlPool& pool, const HttpUtilInfo& info, const ExchangePlan& plan, Hop& hop,
            TransferContext& context, Outcome& outcome) {
  CPooledHandle handle(pool);
  CHeaderList headers(info, hop.eMethod != EMethod::kGet, hop.bOtherOrigin);
  for (const std::string& line : plan.vecHeaders) headers.Add(line);
  outcome = Outcome();
  if (!handle.Get() || !headers.Ok()) {
    outcome.eCurl = CURLE_OUT_OF_MEMORY;
    outcome.strDetail = "out of memory";
    return false;
  }
  ApplyCommonOptions(handle.Get(), info, hop.strUrl, hop.nPort, hop.nTimeoutMs, headers, context);
  if (!plan.fnSetup(handle.Get(), hop.eMethod, outcome)) return false;
  Perform(handle.Get(), handle.Multi(), context, outcome);
  hop.bRedirected = false;
  if (outcome.eCurl != CURLE_OK || !IsRedirect(outcome.nStatus)) return true;
  char* location = nullptr;
  if (curl_easy_getinfo(handle.Get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    hop.bRedirected = true;
    hop.strLocation = location;
  }
  return true;
}

}  // namespace

void Exchange(CCurlPool& pool, const HttpUtilInfo& info, const ExchangePlan& plan,
              TransferContext& context, Outcome& outcome) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.nTimeoutMs);
  context.pAbort = plan.pAbort;
  // The request itself goes to its own origin, with the record's port override. The rule, which
  // reads the request's origin out of its URL, is made only when an answer redirects: most
  // requests never need it.
  std::optional<CRedirectRule> rule;
  Hop hop;
  hop.strUrl = info.strUrl;
  hop.eMethod = plan.eMethod;
  hop.nPort = info.nPort;
  hop.bOtherOrigin = false;
  hop.nTimeoutMs = plan.nTimeoutMs;
  for (int n = 0;; ++n) {
    if (n > 0) {
      hop.nPort = rule->PortFor(hop.strUrl);
      hop.bOtherOrigin = rule->LeavesOrigin(hop.strUrl);
      hop.nTimeoutMs = RemainingMs(deadline);
    }
    if (!RunHop(pool, info, plan, hop, context, outcome)) return;
    // A redirect status without a place to go is the final answer.
    if (!hop.bRedirected) return;
    if (!rule) rule.emplace(info, plan.bBodyHostBound);
    if (!rule->Follow(n, deadline, std::move(hop.strLocation), hop.strUrl, hop.eMethod, outcome)) {
      return;
    }
  }
}

uint32_t RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  return left < 1 ? 1u : static_cast<uint32_t>(left);
}

}  // namespace httpimpl
}  // namespace vek
