// Which sanitizer a test program is built with, for the few tests whose limits a sanitizer's own
// runtime does not fit in.
#pragma once

// The address sanitizer, with the undefined-behaviour sanitizer beside it: its leak check runs
// on a thread of its own, and its checks of a call need descriptors of their own.
#if defined(__SANITIZE_ADDRESS__)
#define QJSCAN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QJSCAN_TEST_SANITIZED 1
#endif
#endif

// The thread sanitizer cannot start under a limit on the address space, but takes tight
// descriptor limits as they come.
#if defined(__SANITIZE_THREAD__)
#define QJSCAN_TEST_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QJSCAN_TEST_THREAD_SANITIZED 1
#endif
#endif
