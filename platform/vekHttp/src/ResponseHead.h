// Reading a response head: the fields of the current answer's head that the engine acts on,
// filled line by line by libcurl's header callback, and the parsers of the values they come from
// (Content-Length, Transfer-Encoding, Content-Range, the validators and the date).
//
// Pure functions on the text libcurl hands over; safe from any thread, each transfer with its
// own ResponseHead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vek {
namespace httpimpl {

// The response head of the current response, filled by HeadCallback. A new status line (a
// redirect, a 100 Continue) starts it afresh, so after the transfer it describes the final
// response.
struct ResponseHead {
  long nStatus = 0;
  int64_t nContentLength = -1;  // -1 when not given, or overridden by a transfer coding
  bool bTransferCoded = false;  // a Transfer-Encoding line came (its length is not the body's)
  // A transfer coding other than chunked that the answer used; the head callback refused the
  // answer at that line, before libcurl decoded any of it.
  std::string strUnaskedCoding;
  bool bHasContentRange = false;
  bool bRangeUnsatisfied = false;  // "bytes */total"
  uint64_t nRangeFirst = 0;
  uint64_t nRangeLast = 0;
  int64_t nRangeTotal = -1;  // -1 when "*"
  // The validators and the date of the answer, as sent (without surrounding blanks).
  std::string strETag;
  std::string strLastModified;
  std::string strDate;
};

// libcurl's header callback (its user pointer a ResponseHead). It refuses an answer whose
// Transfer-Encoding names any coding but chunked: the engine never asks for one (libcurl would
// decode it anyway, and a compressed coding turns a few bytes on the wire into gigabytes).
size_t HeadCallback(char* data, size_t size, size_t count, void* head);

// Parses a Content-Range value ("bytes 0-99/1000", "bytes */1000"); false when malformed.
bool ParseContentRange(const std::string& value, ResponseHead& head);

// A decimal number of digits only (no sign, no blanks, at most 19 digits, so it never
// overflows); false otherwise. Also reads the port of a redirect's URL.
bool ParseUnsigned(const std::string& text, uint64_t& value);

inline bool Is2xx(long status) { return status >= 200 && status <= 299; }

}  // namespace httpimpl
}  // namespace vek
