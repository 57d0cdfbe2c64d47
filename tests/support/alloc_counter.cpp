#include "support/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace testing_support {
namespace {
std::atomic<std::size_t> count{0};
std::atomic<std::size_t> bytes{0};
std::atomic<bool> capture_next{false};
std::atomic<std::size_t> captured{0};
thread_local bool uncounted = false;
}  // namespace

std::size_t allocations() { return count.load(std::memory_order_relaxed); }
std::size_t allocated_bytes() { return bytes.load(std::memory_order_relaxed); }
void stop_counting_this_thread() { uncounted = true; }
void capture_next_allocation_size() { capture_next.store(true, std::memory_order_relaxed); }
std::size_t captured_allocation_size() { return captured.load(std::memory_order_relaxed); }

}  // namespace testing_support

#if TESTING_SUPPORT_ALLOC_COUNTING
// Every form goes to malloc (aligned_alloc) and free, so ASan sees matching pairs. Kept out of
// line: inlined, g++ sees malloc meet operator delete, or operator new meet free, and warns.
namespace {

void note(std::size_t n) {
  using namespace testing_support;
  if (uncounted) return;
  count.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(n, std::memory_order_relaxed);
  if (capture_next.exchange(false, std::memory_order_relaxed)) captured.store(n, std::memory_order_relaxed);
}

[[gnu::noinline]] void* counted(std::size_t n) noexcept {
  note(n);
  // malloc(0) may return null, which or_throw would take for exhaustion, so a zero-size request
  // asks for one byte.
  return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void* counted(std::size_t n, std::align_val_t a) noexcept {
  note(n);
  const auto al = static_cast<std::size_t>(a);
  // For example, 100 bytes aligned to 64 become (100 + 63) / 64 * 64 = 128.
  return std::aligned_alloc(al, (n + al - 1) / al * al);  // a size that is a multiple of al
}
// The pack is empty or holds one alignment, which selects the matching counted overload.
template <class... A>
void* or_throw(std::size_t n, A... a) {
  if (void* p = counted(n, a...)) return p;
  throw std::bad_alloc();
}

}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) { return or_throw(n); }
[[gnu::noinline]] void* operator new[](std::size_t n) { return or_throw(n); }
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) { return or_throw(n, a); }
[[gnu::noinline]] void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(n, a); }
// The nothrow forms skip or_throw and hand a null result straight to the caller.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(n, a);
}
[[gnu::noinline]] void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted(n, a);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Memory from aligned_alloc is released with plain free, so the aligned forms need no separate
// path.
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif
