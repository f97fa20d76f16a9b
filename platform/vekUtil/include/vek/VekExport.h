// Export macros of the platform libraries. Everything else in them has hidden visibility.
//
// Every exported header of these libraries and of libnivexCommon includes this one first among
// its own, so a program compiled for a standard older than C++17 (which the headers need:
// std::shared_mutex, inline variables, ...) meets this one error before any other.
#pragma once

#if defined(__cplusplus) && __cplusplus < 201703L
#error "libnivexCommon and its platform libraries need C++17 or later: compile with -std=c++17"
#endif

#define VEK_UTIL_API __attribute__((visibility("default")))
#define VEK_HTTP_API __attribute__((visibility("default")))
