// The one no-throw guard at the library's boundary: no exception may leave an exported operation
// (or the monitor's thread body), so an operation runs its body through NIVEX_NO_THROW, which
// answers an escaped exception (an exhausted memory, a lock the system refused) with one level-2
// record at the caller's source and line and the operation's fallback answer.
//
//   return NIVEX_NO_THROW(kFailed, "GetCertPath", std::string(), [&] { ... });
//
// The record's words are those each part of the library has always used, so that log readers
// keep matching them ("what" is the exception's text):
//   kFailed            "<operation> failed: <what>", "<operation> failed"
//   kFailedUnknown     "<operation> failed: <what>", "<operation> failed: unknown exception"
//   kFail              "<operation> fail: <what>", "<operation> fail: unknown exception"
//   kFailWithException "<operation> fail with exception : <what>",
//                      "<operation> fail with unknown exception"
//   kSilent            no record (the path service, whose answers go into log lines themselves)
// Internal to the library; safe from any thread (the logger guards itself).
#pragma once

#include <exception>
#include <utility>

#include "vek/LogMessage.h"

namespace nivex {

enum class EThrowWords { kFailed, kFailedUnknown, kFail, kFailWithException, kSilent };

// The record of an exception that reached the guard; what is null for one that is no
// std::exception.
inline void LogCaught(const char* source, int line, EThrowWords words, const char* operation,
                      const char* what) noexcept {
  // The two formats of each wording, with and without the exception's text, in the order of
  // EThrowWords.
  static constexpr const char* kFormats[][2] = {
      {"%s failed: %s", "%s failed"},
      {"%s failed: %s", "%s failed: unknown exception"},
      {"%s fail: %s", "%s fail: unknown exception"},
      {"%s fail with exception : %s", "%s fail with unknown exception"},
  };
  if (words == EThrowWords::kSilent) return;
  const char* const* formats = kFormats[static_cast<int>(words)];
  // The guard names the caller's source and line, so it writes through the logger itself.
  vek::CLogMessage* logger = vek::CLogMessage::GetInstance();
  if (what != nullptr) {
    logger->log(vek::VEK_LOG_ERROR, source, line, formats[0], operation, what);
  } else {
    logger->log(vek::VEK_LOG_ERROR, source, line, formats[1], operation);
  }
}

// Runs body and returns its result, or fallback after an exception (logged as above).
template <class Result, class Body>
Result NoThrow(const char* source, int line, EThrowWords words, const char* operation,
               Result fallback, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    LogCaught(source, line, words, operation, e.what());
  } catch (...) {
    LogCaught(source, line, words, operation, nullptr);
  }
  return fallback;
}

}  // namespace nivex

// NIVEX_NO_THROW(words, operation, fallback, body): nivex::NoThrow with the words named by their
// EThrowWords enumerator, the calling unit's log source (kLogSource, see VEK_LOG) and line.
#define NIVEX_NO_THROW(words, operation, fallback, ...)                                        \
  ::nivex::NoThrow(kLogSource, __LINE__, ::nivex::EThrowWords::words, (operation), (fallback), \
                   __VA_ARGS__)
