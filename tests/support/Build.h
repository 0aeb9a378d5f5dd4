// How the tests were built, where that changes what they can measure.
#pragma once

namespace testing_support {

// Clang tells its sanitizers by __has_feature, GCC by macros.
#if defined(__has_feature)
#define NETSERVER_TEST_FEATURE(name) __has_feature(name)
#else
#define NETSERVER_TEST_FEATURE(name) 0
#endif

// Built with AddressSanitizer, whose shadow memory counts as resident.
#if defined(__SANITIZE_ADDRESS__) || NETSERVER_TEST_FEATURE(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || NETSERVER_TEST_FEATURE(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Built with a sanitizer, which changes what memory is resident and how
// fast the library runs.
constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

}  // namespace testing_support
