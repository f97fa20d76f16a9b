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

}  // namespace

bool CHttpUtil::Get(HttpUtilInfo& info) {
  HttpTransferResult result;
  return Get(info, kNoOptions, result);
}

bool CHttpUtil::Get(HttpUtilInfo& info, const HttpTransferOptions& options,
                    HttpTransferResult& result) {
  return Run(m_pImpl, info, "Get", [&](Impl& impl) {
    return httpimpl::ToMemory(impl.pool, impl.nMaxBodyBytes.load(), info, "Get", EBody::kNone,
                              options, result);
  });
}

bool CHttpUtil::Post(HttpUtilInfo& info) {
  HttpTransferResult result;
  return Post(info, kNoOptions, result);
}

bool CHttpUtil::Post(HttpUtilInfo& info, const HttpTransferOptions& options,
                     HttpTransferResult& result, bool bBodyHostBound) {
  return Run(m_pImpl, info, "Post", [&](Impl& impl) {
    return httpimpl::ToMemory(impl.pool, impl.nMaxBodyBytes.load(), info, "Post", EBody::kBuffer,
                              options, result, bBodyHostBound);
  });
}

bool CHttpUtil::PostFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return Run(m_pImpl, info, "PostFile", [&](Impl& impl) {
    return httpimpl::ToMemory(impl.pool, impl.nMaxBodyBytes.load(), info, "PostFile", EBody::kFile,
                              kNoOptions, result);
  });
}

bool CHttpUtil::HttpGetToFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return HttpGetToFile(info, kNoOptions, result);
}

bool CHttpUtil::HttpGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                              HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpGetToFile", [&](Impl& impl) {
    return httpimpl::ToFile(impl.pool, info, "HttpGetToFile", EFileMode::kStream, options, result);
  });
}

bool CHttpUtil::HttpRangeGetToFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return HttpRangeGetToFile(info, kNoOptions, result);
}

bool CHttpUtil::HttpRangeGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                   HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpRangeGetToFile", [&](Impl& impl) {
    return httpimpl::ToFile(impl.pool, info, "HttpRangeGetToFile", EFileMode::kRange, options,
                            result);
  });
}

bool CHttpUtil::HttpResumableGetToFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return HttpResumableGetToFile(info, kNoOptions, result);
}

bool CHttpUtil::HttpResumableGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                       HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpResumableGetToFile", [&](Impl& impl) {
    return httpimpl::ToResumedFile(impl.pool, info, "HttpResumableGetToFile", options, result);
  });
}

bool CHttpUtil::HttpMaxSpeedGetToFile(HttpUtilInfo& info) {
  HttpTransferResult result;
  return HttpMaxSpeedGetToFile(info, kNoOptions, result);
}

bool CHttpUtil::HttpMaxSpeedGetToFile(HttpUtilInfo& info, const HttpTransferOptions& options,
                                      HttpTransferResult& result) {
  return Run(m_pImpl, info, "HttpMaxSpeedGetToFile", [&](Impl& impl) {
    return httpimpl::ToFile(impl.pool, info, "HttpMaxSpeedGetToFile", EFileMode::kMaxSpeed, options,
                            result);
  });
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
