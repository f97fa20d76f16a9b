// The one rule for showing outside text on a line that a person or a log reader reads: the log
// records, and the tool's output through CStringUtil::EscapeControl. A text from outside (a
// server's answer, a process name, a file name) may hold bytes that a terminal acts on: the
// C0 controls and DEL, the C1 controls (U+0080 to U+009F, which a UTF-8 terminal takes as
// 8-bit controls: U+009B opens a control sequence like ESC [), and bytes that are not UTF-8 at
// all. Each of them becomes \n, \r, \t or \xHH (per byte); well-formed UTF-8 characters of
// U+00A0 and above stay as they are. Internal, header-only.
#pragma once

#include <cstddef>
#include <string>

namespace vek {
namespace textescape {

// Length of the well-formed UTF-8 sequence of a character of U+0080 or above at p (size bytes
// there, the first at 0x80 or above); 0 when the bytes are not one: a stray continuation byte,
// an overlong form, a surrogate, a value beyond U+10FFFF or a sequence cut short.
inline size_t MultiByteLength(const unsigned char* p, size_t size) {
  const unsigned char c = p[0];
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;   // no overlong form
    if (c == 0xed) high = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;   // no overlong form
    if (c == 0xf4) high = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  if (size < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (p[i] < 0x80 || p[i] > 0xbf) return 0;
  }
  return length;
}

// A C1 control: U+0080 to U+009F, in UTF-8 0xc2 0x80 to 0xc2 0x9f.
inline bool IsC1Control(const unsigned char* p, size_t length) {
  return length == 2 && p[0] == 0xc2 && p[1] < 0xa0;
}

// Appends raw to out with the rule above, writing at most budget bytes; an escape or a
// character is never split. Returns false when raw did not fit (the rest is left out).
inline bool AppendEscaped(std::string& out, const char* raw, size_t size, size_t budget) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(raw);
  size_t i = 0;
  while (i < size) {
    // Plain bytes (0x20 to 0x7e) go in runs, up to the budget; most texts are printable ASCII
    // throughout.
    size_t j = i;
    const size_t runEnd = i + (size - i < budget ? size - i : budget);
    while (j < runEnd && static_cast<unsigned char>(bytes[j] - 0x20) < 0x5f) ++j;
    out.append(raw + i, j - i);
    budget -= j - i;
    i = j;
    if (i == size) return true;
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c < 0x7f) return false;  // the budget ran out inside a run
    if (c >= 0x80) {
      const size_t length = MultiByteLength(bytes + i, size - i);
      if (length != 0 && !IsC1Control(bytes + i, length)) {
        if (length > budget) return false;
        out.append(raw + i, length);
        budget -= length;
        i += length;
        continue;
      }
    }
    char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    size_t length = 4;
    if (c == '\n' || c == '\r' || c == '\t') {
      escaped[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      length = 2;
    }
    if (length > budget) return false;
    out.append(escaped, length);
    budget -= length;
    ++i;
  }
  return true;
}

// The text as well-formed UTF-8: each byte that is not part of a well-formed sequence becomes
// \xHH; everything else, controls included, stays.
inline std::string EscapeInvalidUtf8(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const size_t length = MultiByteLength(bytes + i, text.size() - i);
    if (length != 0) {
      out.append(text, i, length);
      i += length;
      continue;
    }
    const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out.append(escaped, 4);
    ++i;
  }
  return out;
}

}  // namespace textescape
}  // namespace vek
