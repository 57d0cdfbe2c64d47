// The process-wide route table and its fixed rules: the asterisk target, CONNECT, canonical-path
// redirects and the not-found answer.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace http {

using handler = std::function<void(response_writer&, const request&)>;

// A shared lock whose readers never touch a cache line that another core's readers touch: each
// thread counts itself in a slot of its own. The table is written only before serving starts.
class reader_lock {
 public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  static constexpr std::size_t slots = 64;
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

  mutable reader_lock lock_;
  std::map<std::string, entry, std::less<>> exact_;
  std::vector<const entry*> subtrees_;  // patterns ending in "/", longest first
  bool host_patterns_ = false;          // a pattern that does not begin with "/" names a host
};

// The table that serving uses when the settings name no handler of their own.
route_table& routes();

// Path rules, exposed for the tests and fuzzers.
bool is_canonical(std::string_view path);
std::string canonical_path(std::string_view path);
// Letters, digits and -._~$&+,/:;=@ stand; every other byte becomes %XX (upper-case).
void escape_path(std::string_view path, std::string& out);
// & < > " ' become &amp; &lt; &gt; &#34; &#39;.
void html_escape(std::string_view s, std::string& out);
// The redirect target for r with the canonical path (before the Location's %xx of raw bytes).
std::string redirect_target(const request& r, std::string_view canonical);
// Raw bytes at or above 0x80 as %xx (lower-case): the Location header's form of a target.
std::string escape_non_ascii(std::string_view target);

}  // namespace http
