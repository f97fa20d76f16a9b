// Readers of the /proc files behind the process facts. Internal to the utility library.
//
// Each reader reads one file afresh; each parser is a pure function of the file's text and takes
// only what the facts need. None keeps state, none throws except std::bad_alloc from a string;
// all may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vek {
namespace proc {

// Reads a small file whole into out (replacing its content). /proc files report a size of 0,
// so the size is never trusted: the file is read to its end, up to 16 MiB. False, with errno
// set, when it cannot be opened or read.
bool ReadSmallFile(const std::string& path, std::string& out);

// The fields of /proc/PID/stat (or .../task/TID/stat) that the facts use, in clock ticks.
struct StatFields {
  uint64_t nUserTicks = 0;    // field 14, utime
  uint64_t nSystemTicks = 0;  // field 15, stime
  uint64_t nStartTicks = 0;   // field 22, starttime, ticks after boot
};

// Parses a stat line. The process name (field 2) stands in parentheses and may itself hold
// blanks and parentheses, so the fields are counted from the last ")" on. False when the line
// ends before field 22.
bool ParseStat(const std::string& text, StatFields& out);

// Reads and parses a stat file.
bool ReadStat(const std::string& path, StatFields& out);

// Clock ticks per second (sysconf(_SC_CLK_TCK)), at least 1.
uint64_t TicksPerSecond();

// Nanoseconds on the boot-time clock, the clock that a process's start time is counted on.
uint64_t BootTimeNs();

// Numeric entries of a directory (the task list of a process), ascending. Empty when the
// directory cannot be read.
std::vector<long> ListNumericEntries(const std::string& path);

// The value of "key: value" in a /proc key-value file such as /proc/PID/io; false when absent.
bool FindKeyValue(const std::string& text, const char* key, uint64_t& value);

// The resident size of /proc/PID/statm ("size resident shared ..."), in pages; false when the
// text does not start with two numbers.
bool ParseStatm(const std::string& text, uint64_t& residentPages);

// The fields of one /proc/diskstats line that the device rates use.
struct DiskstatsLine {
  std::string strName;         // field 3, the device
  uint64_t nReads = 0;         // field 4, reads completed
  uint64_t nReadSectors = 0;   // field 6, sectors read (512 bytes each)
  uint64_t nWrites = 0;        // field 8, writes completed
  uint64_t nWriteSectors = 0;  // field 10, sectors written
  uint64_t nIoMs = 0;          // field 13, milliseconds spent doing I/O
};

// Parses one line ("major minor name reads merged sectors ms writes merged sectors ms inflight
// io_ms ..."). False when the line does not hold those thirteen fields (a name longer than 127
// bytes does not).
bool ParseDiskstatsLine(const std::string& line, DiskstatsLine& out);

}  // namespace proc
}  // namespace vek
