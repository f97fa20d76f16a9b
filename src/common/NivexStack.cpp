#include "NivexStack.h"

#include <cstdint>
#include <exception>
#include <vector>

#include "vek/FileUtil.h"
#include "vek/LogMessage.h"
#include "vek/ProcessUtil.h"
#include "vek/StringUtil.h"

namespace vek {

std::string CNivexStack::GetNivexStack(long pid) {
  std::string text;
  try {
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
  } catch (const std::exception& e) {
    CLogMessage::GetInstance()->log(VEK_LOG_ERROR, "NivexStack", __LINE__,
                                    "GetNivexStack of %ld failed: %s", pid, e.what());
  }
  return " " + text;
}

}  // namespace vek
