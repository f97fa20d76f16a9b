// Export macros of the platform libraries. Everything else in them has hidden visibility.
#pragma once

#define VEK_UTIL_API __attribute__((visibility("default")))
#define VEK_HTTP_API __attribute__((visibility("default")))
