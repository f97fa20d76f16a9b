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

// Marks outcome as refused or failed by the engine itself: libcurl's code for it, the errno and
// the detail; the rest of outcome (the answer's status, what libcurl saw) stays as it is. The
// detail is taken last, so an errno read for err is read before anything else runs.
inline void SetRefusal(Outcome& outcome, CURLcode code, int err, const char* why) {
  outcome.eCurl = code;
  outcome.nLocalErrno = err;
  outcome.strDetail = why;
}

// The outcome of an operation the engine refuses or fails by itself, from nothing else.
inline Outcome Refusal(CURLcode code, int err, const char* why) {
  Outcome outcome;
  SetRefusal(outcome, code, err, why);
  return outcome;
}

}  // namespace httpimpl
}  // namespace vek
