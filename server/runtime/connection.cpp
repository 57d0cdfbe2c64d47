#include "server/runtime/connection.hpp"

namespace http {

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
