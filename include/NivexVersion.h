// The version of libnivexCommon.
//
// The macros give the version a program was compiled against; vek::GetNivexCommonVersion() and
// vek::GetNivexCommonVersionNum() give the version of the library it runs with. The numbers
// below are the one place the version is written: the build, the Debian packages and nivexctl
// all read them from here.
//
// A program built against MAJOR.MINOR runs with any library of the same MAJOR and the same or a
// later MINOR (same SONAME, libnivexCommon.so.MAJOR); a change of MAJOR is a change of SONAME.
#pragma once

#include "NivexExport.h"

#define NIVEX_COMMON_VERSION_MAJOR 1
#define NIVEX_COMMON_VERSION_MINOR 2
#define NIVEX_COMMON_VERSION_PATCH 0

// One number that grows with every release: MAJOR * 10000 + MINOR * 100 + PATCH (10200 for
// 1.2.0), for comparisons in the preprocessor and at run time.
#define NIVEX_COMMON_VERSION_NUM                                           \
  (NIVEX_COMMON_VERSION_MAJOR * 10000 + NIVEX_COMMON_VERSION_MINOR * 100 + \
   NIVEX_COMMON_VERSION_PATCH)

#define NIVEX_COMMON_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define NIVEX_COMMON_VERSION_TEXT(major, minor, patch) \
  NIVEX_COMMON_VERSION_TEXT_(major, minor, patch)
// "MAJOR.MINOR.PATCH" of the headers.
#define NIVEX_COMMON_VERSION_STRING                                                 \
  NIVEX_COMMON_VERSION_TEXT(NIVEX_COMMON_VERSION_MAJOR, NIVEX_COMMON_VERSION_MINOR, \
                            NIVEX_COMMON_VERSION_PATCH)

namespace vek {

// "MAJOR.MINOR.PATCH" of the library loaded at run time; a static string, never null.
NIVEX_API const char* GetNivexCommonVersion();
// NIVEX_COMMON_VERSION_NUM of the library loaded at run time.
NIVEX_API unsigned int GetNivexCommonVersionNum();

}  // namespace vek
