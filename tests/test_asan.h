// QX_TEST_ASAN is defined where AddressSanitizer instruments the test program (g++ and clang say so differently):
// cases whose allocations it changes (its own operator new, leak checks of deliberately abandoned records) ask.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_TEST_ASAN 1
#endif
#endif
