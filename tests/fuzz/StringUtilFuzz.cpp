// The string operations of the utility library (vek::CStringUtil) on arbitrary bytes: every
// parser of the library builds on them.
//
// Input: a selector byte, then up to three texts separated by zero bytes.
#include <climits>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "vek/StringUtil.h"

using vek::CStringUtil;

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Join(const std::vector<std::string>& pieces, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += separator;
    out += pieces[i];
  }
  return out;
}

size_t CountOccurrences(const std::string& text, const std::string& part) {
  if (part.empty()) return 0;
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos;
       pos = text.find(part, pos + part.size())) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nivexfuzz::CFuzzInput input(data, size);
  const uint8_t selector = input.Byte();
  const std::string a = input.Text();
  const std::string b = input.Text();
  const std::string c = input.Rest();

  // Split: keeping empty pieces, joining gives the text back; dropping them, no piece is empty
  // and the pieces are those kept, in order.
  if (!b.empty()) {
    const std::vector<std::string> all = CStringUtil::stringSplit(a, b, true);
    const std::vector<std::string> some = CStringUtil::stringSplit(a, b, false);
    if (!a.empty()) FUZZ_CHECK(Join(all, b) == a);
    std::vector<std::string> nonEmpty;
    for (const auto& piece : all) {
      if (!piece.empty()) nonEmpty.push_back(piece);
    }
    FUZZ_CHECK(some == nonEmpty);
  }

  // Replace: the count is the number of non-overlapping occurrences, left to right, and the
  // result is what the manual replacement gives.
  {
    std::string text = a;
    const int count = CStringUtil::stringReplace(text, b, c);
    FUZZ_CHECK(count >= 0);
    FUZZ_CHECK(static_cast<size_t>(count) == CountOccurrences(a, b));
    if (!b.empty()) FUZZ_CHECK(text == Join(CStringUtil::stringSplit(a, b, true), c) || a.empty());
    if (b.empty()) FUZZ_CHECK(text == a);
    const std::string removed = CStringUtil::stringRemove(a, b);
    FUZZ_CHECK(removed.size() + CountOccurrences(a, b) * b.size() == a.size());
  }

  // Contains, starts-with and equality are consistent with std::string.
  FUZZ_CHECK(CStringUtil::stringContains(a, b) == (a.find(b) != std::string::npos));
  FUZZ_CHECK(CStringUtil::stringStartWith(a, b, false) == (a.compare(0, b.size(), b) == 0));
  if (CStringUtil::stringStartWith(a, b, false))
    FUZZ_CHECK(CStringUtil::stringStartWith(a, b, true));
  FUZZ_CHECK(CStringUtil::stringEqual(a, b, true) == (a == b));
  if (a == b) FUZZ_CHECK(CStringUtil::stringEqual(a, b, false));

  // Trim: no white space at either end, and the result is a piece of the text.
  {
    const std::string t = CStringUtil::stringTrimmed(a);
    FUZZ_CHECK(t.empty() || (!IsSpace(t.front()) && !IsSpace(t.back())));
    FUZZ_CHECK(a.find(t) != std::string::npos);
  }

  // Numbers: a text that parses gives back its value through IntToString; the base comes from
  // the selector (0 and 2 to 36 valid, others refused).
  {
    const int base = selector % 40;
    bool ok = true;
    const int value = CStringUtil::StringToInt(a, &ok, base);
    if (!ok) FUZZ_CHECK(value == 0);
    bool ok64 = true;
    const long long value64 = CStringUtil::StringToInt64(a, &ok64, base);
    if (!ok64) FUZZ_CHECK(value64 == 0);
    if (ok) FUZZ_CHECK(ok64 && value64 == value);
    if (ok && base == 10) {
      bool back = false;
      const std::string text = CStringUtil::IntToString(value, &back, 10);
      FUZZ_CHECK(back);
      bool again = false;
      FUZZ_CHECK(CStringUtil::StringToInt(text, &again, 10) == value && again);
    }
    bool okText = false;
    const std::string digits = CStringUtil::IntToString(value64, &okText, base == 0 ? 10 : base);
    if (base >= 2 && base <= 36) {
      FUZZ_CHECK(okText && !digits.empty());
      bool round = false;
      FUZZ_CHECK(CStringUtil::StringToInt64(digits, &round, base) == value64 && round);
    }
  }

  // strprintf with the text as an argument (never as the format).
  {
    std::string out = "old";
    CStringUtil::strprintf(out, "%s|%zu", a.c_str(), a.size());
    FUZZ_CHECK(out == std::string(a.c_str()) + "|" + std::to_string(a.size()));
  }
  return 0;
}
