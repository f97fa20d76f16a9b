// The kernel stacks of a process's threads, as one text (see NivexStack.h).
#include "NivexStack.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/NoThrow.h"
#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/ProcessUtil.h"
#include "vek/StringUtil.h"

namespace {
constexpr char kLogSource[] = "NivexStack";
}  // namespace

namespace vek {

std::string CNivexStack::GetNivexStack(long pid) {
  std::string text;
  // The text keeps what was put together before a failure.
  char operation[48];
  std::snprintf(operation, sizeof(operation), "GetNivexStack of %ld", pid);
  NIVEX_NO_THROW(kFailed, operation, false, [&] {
    std::vector<long> threads = GetProcessUtil()->GetProcessThreads(pid);
    std::string path;
    std::vector<std::string> lines;
    for (long tid : threads) {
      CStringUtil::strprintf(path, "/proc/%u/task/%u/stack", static_cast<uint32_t>(pid),
                             static_cast<uint32_t>(tid));
      std::string stack;
      // A thread that ended meanwhile, or a stack the caller may not read, stays empty.
      if (CFileUtil::ReadFileLineToList(path, lines, 2048)) {
        for (const std::string& line : lines) {
          stack += line;
          stack += "\n";
        }
      }
      text += "\n path[";
      text += path;
      text += "]";
      text += " stack[";
      text += stack;
      text += "]";
    }
    return true;
  });
  return " " + text;
}

}  // namespace vek
