// The /proc parsers of the process facts on arbitrary file text: the stat line of a process or
// thread (whose name field, in parentheses, the process itself chooses and may fill with blanks
// and parentheses), the "key: value" files such as /proc/PID/io, the statm line and a
// /proc/diskstats line.
//
// Input: a selector byte (which key to look for), then the text.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "process/ProcFiles.h"

using vek::proc::DiskstatsLine;
using vek::proc::FindKeyValue;
using vek::proc::ParseDiskstatsLine;
using vek::proc::ParseStat;
using vek::proc::ParseStatm;
using vek::proc::StatFields;

namespace {

// The stat fields after the last ")", split on blanks as the kernel writes them.
std::vector<std::string> FieldsAfterName(const std::string& text) {
  std::vector<std::string> fields;
  const size_t close = text.rfind(')');
  std::string rest = text.substr(close + 1);
  const size_t stop = rest.find_first_of(std::string("\n\0", 2));
  if (stop != std::string::npos) rest.resize(stop);
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    if (pos >= rest.size()) break;
    size_t end = rest.find(' ', pos);
    if (end == std::string::npos) end = rest.size();
    fields.push_back(rest.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// The leading decimal digits of a field as a number, when there are some and they fit.
bool LeadingNumber(const std::string& field, uint64_t& value) {
  size_t n = 0;
  while (n < field.size() && field[n] >= '0' && field[n] <= '9') ++n;
  if (n == 0 || n > 19) return false;
  value = std::stoull(field.substr(0, n));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  nivexfuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nivexfuzz::CFuzzInput input(data, size);
  static const char* const kKeys[] = {"read_bytes", "write_bytes", "VmRSS", "rchar"};
  const char* key = kKeys[input.Byte() % 4];
  const std::string text = input.Rest();

  StatFields stat;
  const bool ok = ParseStat(text, stat);
  if (text.find(')') == std::string::npos) FUZZ_CHECK(!ok);
  if (ok) {
    // Fields 14, 15 and 22 are the 12th, 13th and 20th after the name; what the parser stored
    // is what they say whenever they are plain numbers.
    const std::vector<std::string> fields = FieldsAfterName(text);
    FUZZ_CHECK(fields.size() >= 20);
    uint64_t value = 0;
    if (LeadingNumber(fields[11], value)) FUZZ_CHECK(stat.nUserTicks == value);
    if (LeadingNumber(fields[12], value)) FUZZ_CHECK(stat.nSystemTicks == value);
    if (LeadingNumber(fields[19], value)) FUZZ_CHECK(stat.nStartTicks == value);
  }

  uint64_t value = 12345;
  if (FindKeyValue(text, key, value)) {
    // Found only on a line that starts with the key and a colon.
    const std::string lead = std::string(key) + ":";
    FUZZ_CHECK(text.compare(0, lead.size(), lead) == 0 ||
               text.find("\n" + lead) != std::string::npos);
  }

  // statm: the second number, only when the text starts with two.
  uint64_t resident = 777;
  if (!ParseStatm(text, resident)) FUZZ_CHECK(resident == 777);

  // A diskstats line: a device name of at most 127 bytes without blanks, and thirteen fields.
  DiskstatsLine disk;
  if (ParseDiskstatsLine(text, disk)) {
    FUZZ_CHECK(!disk.strName.empty() && disk.strName.size() <= 127);
    FUZZ_CHECK(disk.strName.find_first_of(" \t\n") == std::string::npos);
  }
  return 0;
}
