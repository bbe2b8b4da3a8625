// Whether this build runs under AddressSanitizer (QUENBAR_ASAN) or
// ThreadSanitizer (QUENBAR_TSAN): g++ says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang with __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUENBAR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENBAR_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QUENBAR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENBAR_TSAN 1
#endif
#endif
