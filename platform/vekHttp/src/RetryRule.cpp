#include "RetryRule.h"

namespace vek {
namespace httpimpl {

bool Retryable(const Outcome& outcome, std::chrono::steady_clock::time_point deadline) {
  if (outcome.nLocalErrno != 0 || std::chrono::steady_clock::now() >= deadline) return false;
  if (outcome.eCurl == CURLE_OK) return outcome.nStatus >= 500;
  switch (outcome.eCurl) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_CONNECT:
      return true;
    case CURLE_ABORTED_BY_CALLBACK:
      return outcome.bStalled;
    default:
      return false;
  }
}

}  // namespace httpimpl
}  // namespace vek
