#include "server/core/blocks.hpp"

#include <algorithm>
#include <atomic>
#include <new>

namespace http::blocks {

namespace {

std::atomic<std::size_t> kept{most_kept};

struct kept_blocks {
  char* p[most_kept];
  std::size_t n = 0;
  ~kept_blocks() { release(); }
  void release() {
    while (n > 0) ::operator delete(p[--n]);
  }
};
thread_local kept_blocks local;

}  // namespace

char* take() {
  if (local.n > 0) return local.p[--local.n];
  return static_cast<char*>(::operator new(size));
}

void give(char* p) {
  if (local.n < kept.load(std::memory_order_relaxed)) local.p[local.n++] = p;
  else ::operator delete(p);
}

void release_kept() { local.release(); }

void keep(std::size_t n) { kept.store(std::min(n, most_kept), std::memory_order_relaxed); }

}  // namespace http::blocks
