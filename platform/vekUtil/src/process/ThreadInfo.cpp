/*
 * Answers a thread's CPU time by forwarding to GetProcessUtil()'s object.
 */
#include "vek/ProcessUtil.h"

namespace vek {

unsigned long CThreadInfo::GetTreadCpuTime(long pid, long tid) {
  return GetProcessUtil()->GetThreadCpuTime(pid, tid);
}

}  // namespace vek
