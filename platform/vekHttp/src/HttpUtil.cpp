// CHttpUtil: the operations of the engine on its pool of transfer slots. Each runs one transfer
// unit (MemoryTransfer.h for Get, Post and PostFile; FileTransfer.h for the downloads into files)
// inside a guard that turns an exception into a reported failure, so no exception leaves it; the
// unit checks the record, runs, and reports (record codes, log line, last error code) exactly
// once. The process-wide settings live in EngineSettings.cpp.
#include "vek/HttpUtil.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "CurlPool.h"
#include "FileTransfer.h"
#include "MemoryTransfer.h"
#include "Outcome.h"
#include "Report.h"

namespace vek {

using httpimpl::EBody;
using httpimpl::EFileMode;
using httpimpl::Refusal;

// The state of one engine object: its transfer slots and its body limit.
struct CHttpUtil::Impl {
  httpimpl::CCurlPool pool;
  std::atomic<uint64_t> nMaxBodyBytes{CHttpUtil::kDefaultMaxBodyBytes};
};

namespace {

const HttpTransferOptions kNoOptions;

// Runs body; an exception (an allocation failure, say) becomes a reported failure.
template <class Body>
bool Guarded(HttpUtilInfo& info, const char* operation, Body&& body) {
  try {
    return body();
  } catch (...) {
  }
  try {
    httpimpl::Report(info, operation, false,
                     Refusal(CURLE_OUT_OF_MEMORY, ENOMEM, "unexpected failure inside the engine"));
  } catch (...) {
    info.nHttpCode = 0;
    info.nCurlCode = CURLE_OUT_OF_MEMORY;
  }
  return false;
}

}  // namespace

CHttpUtil::CHttpUtil() : m_pImpl(nullptr) {
  try {
    m_pImpl = new Impl;
  } catch (...) {
    m_pImpl = nullptr;
  }
}

CHttpUtil::~CHttpUtil() { delete m_pImpl; }

namespace {

// Runs one operation on the engine's state; an engine whose state could not be made refuses.
template <class State, class Call>
bool Run(State* state, HttpUtilInfo& info, const char* operation, Call&& call) {
  return Guarded(info, operation, [&]() {
    if (!state) {
      httpimpl::Report(info, operation, false,
                       Refusal(CURLE_FAILED_INIT, ENOMEM, "engine not initialised"));
      return false;
    }
    return call(*state);
  });
}

// An operation into memory, and one into a file, run under their names.
template <class State>
bool RunToMemory(State* state, HttpUtilInfo& info, const char* operation, EBody body,
                 const HttpTransferOptions& options, HttpTransferResult& result,
                 bool bBodyHostBound = false) {
  return Run(state, info, operation, [&](State& impl) {
    return httpimpl::ToMemory(impl.pool, impl.nMaxBodyBytes.load(), info, operation, body, options,
                              result, bBodyHostBound);
  });
}

template <class State>
bool RunToFile(State* state, HttpUtilInfo& info, const char* operation, EFileMode mode,
               const HttpTransferOptions& options, HttpTransferResult& result) {
  return Run(state, info, operation, [&](State& impl) {
    return httpimpl::ToFile(impl.pool, info, operation, mode, options, result);
  });
}

// The form of an operation without options, whose result nobody reads.
using WithOptions = bool (CHttpUtil::*)(HttpUtilInfo&, const HttpTransferOptions&,
                                        HttpTransferResult&);
bool WithoutOptions(CHttpUtil& engine, HttpUtilInfo& info, WithOptions operation) {
  HttpTransferResult result;
  return (engine.*operation)(info, kNoOptions, result);
}

}  // namespace

bool CHttpUtil::Get(HttpUtilInfo& info) { return WithoutOptions(*this, info, &CHttpUtil::Get); }

bool CHttpUtil::Get(HttpUtilInfo& info, const HttpTransferOptions& options,
                    HttpTransferResult& result) {
  return RunToMemory(m_pImpl, info, "Get", EBody::kNone, options, result);
}

bool CHttpUtil::Post(HttpUtilInfo& info) {
  HttpTransferResult result;
  return Post(info, kNoOptions, result);
}

bool CHttpUtil::Post(HttpUtilInfo& info, const HttpTransferOptions& options,
                     HttpTransferResult& result, bool bBodyHostBound) {
  return RunToMemory(m_pImpl, info, "Post", EBody::kBuffer, options, result, bBodyHostBound);
}

bool CHttpUtil::PostFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return RunToMemory(m_pImpl, info, "PostFile", EBody::kFile, kNoOptions, result);
}

bool CHttpUtil::HttpGetToFile(HttpUtilInfo& info) {
  return WithoutOptions(*this, info, &CHttpUtil::HttpGetToFile);
}

bool CHttpUtil::HttpGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                              HttpTransferResult& result) {
  return RunToFile(m_pImpl, info, "HttpGetToFile", EFileMode::kStream, options, result);
}

bool CHttpUtil::HttpRangeGetToFile(HttpUtilInfo& info) {
  return WithoutOptions(*this, info, &CHttpUtil::HttpRangeGetToFile);
}

bool CHttpUtil::HttpRangeGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                   HttpTransferResult& result) {
  return RunToFile(m_pImpl, info, "HttpRangeGetToFile", EFileMode::kRange, options, result);
}

bool CHttpUtil::HttpResumableGetToFile(HttpUtilInfo& info) {
  return WithoutOptions(*this, info, &CHttpUtil::HttpResumableGetToFile);
}

bool CHttpUtil::HttpResumableGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                       HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpResumableGetToFile", [&](Impl& impl) {
    return httpimpl::ToResumedFile(impl.pool, info, "HttpResumableGetToFile", options, result);
  });
}

bool CHttpUtil::HttpMaxSpeedGetToFile(HttpUtilInfo& info) {
  return WithoutOptions(*this, info, &CHttpUtil::HttpMaxSpeedGetToFile);
}

bool CHttpUtil::HttpMaxSpeedGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                      HttpTransferResult& result) {
  return RunToFile(m_pImpl, info, "HttpMaxSpeedGetToFile", EFileMode::kMaxSpeed, options, result);
}

bool CHttpUtil::SetMaxBodyBytes(uint64_t bytes) {
  if (bytes == 0 || m_pImpl == nullptr) return false;
  m_pImpl->nMaxBodyBytes = bytes;
  return true;
}

uint64_t CHttpUtil::GetMaxBodyBytes() const {
  return m_pImpl != nullptr ? m_pImpl->nMaxBodyBytes.load() : kDefaultMaxBodyBytes;
}

}  // namespace vek
