// The process-wide route table and its fixed rules: the asterisk target, CONNECT, canonical-path
// redirects and the not-found answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/request.hpp"
#include "server/http/response_writer.hpp"

namespace http {

using handler = std::function<void(response_writer&, const request&)>;

// A shared lock whose readers never touch a cache line that another core's readers touch: each
// thread counts itself in a slot of its own, with plain loads and stores, and the writer, which
// runs only before serving starts, pays for the ordering (see route_table.cpp).
class reader_lock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

  static constexpr std::size_t slots = 64;  // the last one is shared by threads beyond the rest

 private:
  [[gnu::noinline]] void wait_for_writer(unsigned slot);

  struct alignas(64) slot {
    std::atomic<long> readers{0};
  };
  slot slots_[slots];
  std::atomic<bool> writer_{false};
};

class route_table {
 public:
  // A pattern ending in "/" names a subtree; any other pattern matches only its own path.
  void handle(std::string_view pattern, handler h);

  // Applies the fixed rules, then calls the chosen handler with the same writer and request.
  void dispatch(response_writer& w, const request& r);

 private:
  struct entry {
    std::string pattern;
    handler h;
  };
  const entry* match(std::string_view path) const;
  // The lookup of an exact pattern, apart from the walk of the subtrees that nearly every path
  // takes alone: that walk then needs none of the map's registers.
  [[gnu::noinline]] const entry* exact(std::string_view path) const;

  mutable reader_lock lock_;
  std::map<std::string, entry, std::less<>> exact_;
  std::vector<const entry*> subtrees_;  // patterns ending in "/", longest first
  bool host_patterns_ = false;          // a pattern that does not begin with "/" names a host
  std::uint64_t exact_lengths_ = 0;     // bit n: a pattern of n bytes (bit 63: 63 or more), so that
                                        // most paths skip the lookup of their exact pattern
};

// The table that serving uses when the settings name no handler of their own.
route_table& routes();

}  // namespace http
