#include "ProcFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PosixIo.h"

namespace vek {
namespace proc {

namespace {
constexpr size_t kMaxFileBytes = 16u * 1024u * 1024u;

// Parses an unsigned decimal at p, moving p past it. Anything that is not a digit ends it.
uint64_t ParseUnsigned(const char*& p) {
  // Without a digit at p the result is 0 and p stays put, so callers compare p with its start to
  // tell a real 0 from a missing number.
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  return value;
}
}  // namespace

bool ReadSmallFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = posixio::OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = posixio::ReadToEnd(fd, out, kMaxFileBytes);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (!ok) out.clear();
  return ok;
}

bool ParseStat(const std::string& text, StatFields& out) {
  size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return false;
  }
  const char* p = text.c_str() + close + 1;
  // Field 3 (the state) is the first one after the name.
  int field = 2;
  while (*p != '\0' && field < 22) {
    while (*p == ' ') ++p;
    if (*p == '\0' || *p == '\n') break;
    // In "7 (a b) S 1", S makes field 3 and 1 makes field 4.
    ++field;
    const char* start = p;
    if (field == 14 || field == 15 || field == 22) {
      uint64_t value = ParseUnsigned(p);
      // Fields 14 and 15 may already be stored in out when a later one fails here.
      if (p == start) return false;
      if (field == 14) out.nUserTicks = value;
      if (field == 15) out.nSystemTicks = value;
      if (field == 22) out.nStartTicks = value;
    }
    while (*p != '\0' && *p != ' ' && *p != '\n') ++p;
  }
  return field == 22;
}

bool ReadStat(const std::string& path, StatFields& out) {
  std::string text;
  return ReadSmallFile(path, text) && ParseStat(text, out);
}

uint64_t TicksPerSecond() {
  static const uint64_t ticks = [] {
    long value = ::sysconf(_SC_CLK_TCK);
    // The fallback also keeps the value above zero, since callers divide by it.
    return value > 0 ? static_cast<uint64_t>(value) : uint64_t{100};
  }();
  return ticks;
}

uint64_t BootTimeNs() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
  }
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::vector<long> ListNumericEntries(const std::string& path) {
  std::vector<long> ids;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return ids;
  }
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    // Skips "." and "..", and names with a sign or blank that strtol would accept.
    if (name[0] < '0' || name[0] > '9') continue;
    char* end = nullptr;
    long id = std::strtol(name, &end, 10);
    if (end != nullptr && *end == '\0') ids.push_back(id);
  }
  ::closedir(dir);
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool FindKeyValue(const std::string& text, const char* key, uint64_t& value) {
  size_t keyLen = std::strlen(key);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // Matching from the line start keeps "write_bytes" from hitting "cancelled_write_bytes: 5",
    // and the colon rules out longer keys.
    if (end - pos > keyLen && text.compare(pos, keyLen, key) == 0 && text[pos + keyLen] == ':') {
      const char* p = text.c_str() + pos + keyLen + 1;
      while (*p == ' ' || *p == '\t') ++p;
      const char* start = p;
      value = ParseUnsigned(p);
      return p != start;
    }
    pos = end + 1;
  }
  return false;
}

bool ParseStatm(const std::string& text, uint64_t& residentPages) {
  unsigned long long sizePages = 0;
  unsigned long long resident = 0;
  if (std::sscanf(text.c_str(), "%llu %llu", &sizePages, &resident) != 2) return false;
  residentPages = resident;
  return true;
}

bool ParseDiskstatsLine(const std::string& line, DiskstatsLine& out) {
  char name[128];
  unsigned long long v[10] = {};
  unsigned major = 0, minor = 0;
  const int got = std::sscanf(
      line.c_str(), "%u %u %127s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &major, &minor,
      name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
  // out stays untouched unless all thirteen conversions succeed.
  if (got < 13) return false;
  out.strName = name;
  // v[k] holds field k + 4, so v[2] is field 6 and v[9] is field 13.
  out.nReads = v[0];
  out.nReadSectors = v[2];
  out.nWrites = v[4];
  out.nWriteSectors = v[6];
  out.nIoMs = v[9];
  return true;
}

}  // namespace proc
}  // namespace vek
