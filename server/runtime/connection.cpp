#include "server/runtime/connection.hpp"

#include <new>

namespace http {

kept_head* kept_head::keep(const request_state& c, bool with_waiter) {
  const std::size_t n = c.pending();
  assert(n > 0 && !c.spilled && n <= limits::input_buffer);
  const std::size_t extra = with_waiter ? sizeof(budget_waiter) : 0;
  auto* k = new (::operator new(sizeof(kept_head) + extra + n))
      kept_head{c.head, static_cast<std::uint16_t>(n), with_waiter};
  std::memcpy(k->bytes(), c.in + c.in_start, n);
  return k;
}

// Into a request_state fresh from the pool: the head starts the input buffer, so the reader's
// offsets (from the head's first byte) hold as they were.
void kept_head::restore(request_state& c) const {
  std::memcpy(c.in, bytes(), size);
  c.in_start = 0;
  c.in_end = size;
  c.head = head;
}

void kept_head::drop(kept_head* k) { ::operator delete(k); }

void request_state::recycle() {
  // Storage past this is a rare large request's or answer's, not worth keeping for the next.
  constexpr std::size_t keep = 64 * 1024;
  in_start = in_end = 0;
  out.clear();
  next_head();
  big.reset();
  spilled = false;
  if (out.capacity() > keep) buffer().swap(out);
  if (path_buf.capacity() > keep) std::string().swap(path_buf);
  res.trim(keep);
}

}  // namespace http
