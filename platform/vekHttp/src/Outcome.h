// Outcome: how one operation of the engine ended, from the record check through the transfer
// and the engine's own file work, until Report (Report.h) writes it into the caller's record.
// The rules read from it live beside it: the retry rule (RetryRule.h) and the errno map
// (ErrnoMap.h). A plain value, owned by the operation that fills it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace vek {
namespace httpimpl {

struct Outcome {
  CURLcode eCurl = CURLE_OK;
  long nStatus = 0;       // final HTTP status, 0 when no answer came
  long nOsErrno = 0;      // errno libcurl saw on its socket, when it saw one
  int nLocalErrno = 0;    // errno of the engine's own file work, when that failed
  bool bStalled = false;  // aborted by the stall limit
  std::string strDetail;  // what went wrong, for the log line
};

// The outcome of an operation the engine refuses or fails by itself: libcurl's code for it, the
// errno and the detail.
inline Outcome Refusal(CURLcode code, int err, const char* why) {
  Outcome outcome;
  outcome.eCurl = code;
  outcome.nLocalErrno = err;
  outcome.strDetail = why;
  return outcome;
}

}  // namespace httpimpl
}  // namespace vek
