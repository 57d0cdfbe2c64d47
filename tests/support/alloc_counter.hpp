// Counts heap allocations in this process, for tests and micro-benchmarks that show a path
// allocates nothing. A program counts when it links support/alloc_counter.cpp, which replaces every
// form of the global operator new and delete. ThreadSanitizer's runtime replaces them itself: in
// that build nothing is counted and allocations_counted is false.
#pragma once

#include <cstddef>

namespace testing_support {

#if defined(__SANITIZE_THREAD__)
#define TESTING_SUPPORT_ALLOC_COUNTING 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESTING_SUPPORT_ALLOC_COUNTING 0
#endif
#endif
#ifndef TESTING_SUPPORT_ALLOC_COUNTING
#define TESTING_SUPPORT_ALLOC_COUNTING 1
#endif

inline constexpr bool allocations_counted = TESTING_SUPPORT_ALLOC_COUNTING;

// Allocations so far, on every thread that did not opt out, and the bytes they asked for.
std::size_t allocations();
std::size_t allocated_bytes();
// Allocations on the calling thread are not counted from now on: a test's client thread, say,
// when only the server's threads are in question.
void stop_counting_this_thread();
// The size of the next allocation anywhere is kept for captured_allocation_size().
void capture_next_allocation_size();
std::size_t captured_allocation_size();

}  // namespace testing_support
