// TARNIX_SANITIZED: defined when this build runs under AddressSanitizer or
// ThreadSanitizer. g++ says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang only through __has_feature, so code that must
// behave differently (the heap is the sanitizer's; everything runs several
// times slower) asks this one macro instead of either.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNIX_SANITIZED 1
#endif
#endif
