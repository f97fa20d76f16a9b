// Test helper: whether this build runs under a sanitizer, for tests whose bounds of memory or
// time must leave room for its shadow memory and quarantine. Defines NIVEX_TEST_ASAN under
// AddressSanitizer and NIVEX_TEST_TSAN under ThreadSanitizer (GCC and Clang alike).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define NIVEX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIVEX_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define NIVEX_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NIVEX_TEST_TSAN 1
#endif
#endif
