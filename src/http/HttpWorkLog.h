// The log source of CHttpWork's operations, the log macro they write through and the guard that
// keeps exceptions inside an operation of the interface.
//
// Internal to src/http: one source name for every file of the request path, so a log reader
// finds all of it under "HttpWork". Nothing here owns state; all of it is safe from any thread
// (the logger guards itself). A failure looks like one error line and a false answer.
#ifndef NIVEX_HTTP_HTTPWORKLOG_H
#define NIVEX_HTTP_HTTPWORKLOG_H

#include <exception>

#include "vek/LogMessage.h"

namespace nivex {

inline constexpr char kHttpWorkLogSource[] = "HttpWork";

}  // namespace nivex

#define HTTP_LOG(level, ...)                                                                  \
  vek::CLogMessage::GetInstance()->log(level, ::nivex::kHttpWorkLogSource, __LINE__,          \
                                       __VA_ARGS__)

namespace nivex {

// No exception may leave an operation of the interface: whatever escapes the body is logged and
// answered with false.
template <class Body>
bool Guarded(const char* operation, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    HTTP_LOG(vek::VEK_LOG_ERROR, "%s fail with exception : %s", operation, e.what());
  } catch (...) {
    HTTP_LOG(vek::VEK_LOG_ERROR, "%s fail with unknown exception", operation);
  }
  return false;
}

}  // namespace nivex

#endif  // NIVEX_HTTP_HTTPWORKLOG_H
