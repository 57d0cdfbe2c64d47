// Counts the heap allocations of an unmodified process: LD_PRELOAD this library, then send the
// process SIGUSR2 and the totals so far are written to $ALLOC_COUNT_FILE (overwritten each time):
//
//   malloc=N calloc=N realloc=N memalign=N free=N bytes=N
//
// operator new reaches malloc, so C++ allocations are counted too. Counters are per thread (no
// shared cache line on the hot path); the handler sums them, so a snapshot taken while threads
// allocate may be off by the few allocations in flight.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace {

enum counter { c_malloc, c_calloc, c_realloc, c_memalign, c_free, c_bytes, counters };
constexpr const char* names[counters] = {"malloc", "calloc", "realloc", "memalign", "free", "bytes"};

constexpr int slots = 256;  // threads beyond this share the last slot
struct alignas(64) slot {
  std::atomic<std::uint64_t> n[counters];
};
slot table[slots];
std::atomic<int> next_slot{0};
__attribute__((tls_model("initial-exec"))) thread_local int my_slot = -1;

inline void count(counter c, std::uint64_t bytes = 0) {
  if (my_slot < 0) {
    int s = next_slot.fetch_add(1, std::memory_order_relaxed);
    my_slot = s < slots ? s : slots - 1;
  }
  slot& s = table[my_slot];
  s.n[c].fetch_add(1, std::memory_order_relaxed);
  if (bytes) s.n[c_bytes].fetch_add(bytes, std::memory_order_relaxed);
}

char* put_number(char* p, std::uint64_t v) {
  char tmp[24];
  int k = 0;
  do {
    tmp[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (k) *p++ = tmp[--k];
  return p;
}

// Only async-signal-safe calls: open, write, close.
void dump(int) {
  int saved = errno;
  const char* path = std::getenv("ALLOC_COUNT_FILE");
  if (path) {
    char line[256];
    char* p = line;
    for (int c = 0; c < counters; ++c) {
      std::uint64_t sum = 0;
      for (const slot& s : table) sum += s.n[c].load(std::memory_order_relaxed);
      if (c) *p++ = ' ';
      for (const char* q = names[c]; *q;) *p++ = *q++;
      *p++ = '=';
      p = put_number(p, sum);
    }
    *p++ = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t n = write(fd, line, static_cast<std::size_t>(p - line));
      close(fd);
    }
  }
  errno = saved;
}

__attribute__((constructor)) void install() {
  struct sigaction sa{};
  sa.sa_handler = dump;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
  count(c_malloc, n);
  return __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) {
  count(c_calloc, k * n);
  return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) {
  count(c_realloc, n);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) {
  count(c_memalign, n);
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  count(c_memalign, n);
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  count(c_memalign, n);
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  if (p) count(c_free);
  __libc_free(p);
}

}  // extern "C"
