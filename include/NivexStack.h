// Kernel stacks of every thread of a process, as one text for a log line or a report:
// " " followed, per thread, by "\n path[/proc/PID/task/TID/stack] stack[...lines...]". A stack
// that cannot be read (the thread ended, or kernel stacks are not readable for the caller)
// appears empty. Keeps no state; any thread may call it.
#pragma once

#include <string>

#include "NivexExport.h"

namespace vek {

class NIVEX_API CNivexStack {
 public:
  static std::string GetNivexStack(long pid);
};

}  // namespace vek
