// The engine's reading of a response head: HeadCallback on arbitrary header lines (as libcurl
// hands them over, one line with its line break per call) and ParseContentRange on arbitrary
// values. The ranged and the resumable downloads decide from these figures where to write what
// a server sends, so a figure that a head can make contradictory would write a file wrong.
//
// A Transfer-Encoding line that names any coding but chunked refuses the answer there.
//
// Input: header lines separated by "\n"; each is passed with "\r\n" appended. The whole input
// is also parsed as one Content-Range value.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ResponseHead.h"

using vek::httpimpl::ParseContentRange;
using vek::httpimpl::ResponseHead;

namespace {

// What every state of the head must satisfy.
void CheckHead(const ResponseHead& head) {
  FUZZ_CHECK(head.nContentLength >= -1);
  // A transfer coding overrides any length; only chunked is ever taken.
  if (head.bTransferCoded) FUZZ_CHECK(head.nContentLength == -1);
  FUZZ_CHECK(head.strUnaskedCoding != "chunked" && head.strUnaskedCoding.size() <= 64);
  FUZZ_CHECK(head.nRangeTotal >= -1);
  if (!head.bHasContentRange) {
    FUZZ_CHECK(!head.bRangeUnsatisfied);
    return;
  }
  if (head.bRangeUnsatisfied) {
    // "bytes */total": only with a total.
    FUZZ_CHECK(head.nRangeTotal >= 0);
    return;
  }
  FUZZ_CHECK(head.nRangeFirst <= head.nRangeLast);
  if (head.nRangeTotal >= 0) {
    FUZZ_CHECK(head.nRangeLast < static_cast<uint64_t>(head.nRangeTotal));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  ResponseHead head;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos) + "\r\n";
    const size_t taken = vek::httpimpl::HeadCallback(&line[0], 1, line.size(), &head);
    CheckHead(head);
    // libcurl aborts a transfer whose header callback takes less than it was given: only a
    // transfer coding that was not asked for does that.
    if (taken != line.size()) {
      FUZZ_CHECK(taken == 0 && !head.strUnaskedCoding.empty());
      break;
    }
    FUZZ_CHECK(head.strUnaskedCoding.empty());
    pos = end + 1;
  }

  ResponseHead value;
  const bool ok = ParseContentRange(text, value);
  FUZZ_CHECK(ok == value.bHasContentRange);
  CheckHead(value);
  if (ok && !value.bRangeUnsatisfied) {
    // The figures read back as they were written.
    std::string again =
        "bytes " + std::to_string(value.nRangeFirst) + "-" + std::to_string(value.nRangeLast) +
        "/" + (value.nRangeTotal < 0 ? std::string("*") : std::to_string(value.nRangeTotal));
    ResponseHead back;
    FUZZ_CHECK(ParseContentRange(again, back));
    FUZZ_CHECK(back.nRangeFirst == value.nRangeFirst && back.nRangeLast == value.nRangeLast &&
               back.nRangeTotal == value.nRangeTotal);
  }
  return 0;
}
