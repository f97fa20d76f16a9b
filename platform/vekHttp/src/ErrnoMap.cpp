#include "ErrnoMap.h"

#include <cerrno>

namespace vek {
namespace httpimpl {

int ErrnoFor(const Outcome& outcome) {
  if (outcome.nLocalErrno != 0) return outcome.nLocalErrno;
  if (outcome.bStalled) return ETIMEDOUT;
  switch (outcome.eCurl) {
    case CURLE_OK:
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return EINVAL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return EPROTONOSUPPORT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return EHOSTUNREACH;
    case CURLE_OPERATION_TIMEDOUT:
      return ETIMEDOUT;
    case CURLE_TOO_MANY_REDIRECTS:
      return ELOOP;
    case CURLE_OUT_OF_MEMORY:
      return ENOMEM;
    case CURLE_COULDNT_CONNECT:
      return outcome.nOsErrno != 0 ? static_cast<int>(outcome.nOsErrno) : ECONNREFUSED;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return EPROTO;
    default:
      return outcome.nOsErrno != 0 ? static_cast<int>(outcome.nOsErrno) : EIO;
  }
  // The transfer completed but the answer was no success.
  switch (outcome.nStatus) {
    case 401:
    case 403:
    case 407:
      return EACCES;
    case 404:
    case 410:
      return ENOENT;
    default:
      return EIO;
  }
}

}  // namespace httpimpl
}  // namespace vek
