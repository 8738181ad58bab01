#pragma once

// QV_TEST_ASAN is defined when AddressSanitizer owns the allocator, so a test
// binary that interposes malloc must step aside.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(QV_TEST_ASAN)
#define QV_TEST_ASAN 1
#endif
