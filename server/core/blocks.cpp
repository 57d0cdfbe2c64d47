/*
 * Keeps a small stack of freed blocks per thread: take() reuses the newest before asking operator
 * new, and give() frees a block only when the stack is full.
 */
#include "server/core/blocks.hpp"

#include <new>

namespace http::blocks {

namespace {

struct kept_blocks {
  char* p[kept];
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
  if (local.n < kept) local.p[local.n++] = p;
  else ::operator delete(p);
}

void release_kept() { local.release(); }

}  // namespace http::blocks
