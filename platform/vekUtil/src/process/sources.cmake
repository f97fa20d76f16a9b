# Process facts: the process util, the resource-limit util and thread CPU times, all read from
# /proc (and, for the resource limit and the cgroup limits, cgroup directories).
target_sources(vekUtil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CgroupLimits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessUtil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ResourceLimitUtil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ThreadInfo.cpp
)
