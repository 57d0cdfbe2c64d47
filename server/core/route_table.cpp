#include "server/http/route_table.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "server/core/bytes16.hpp"
#include "server/core/limits.hpp"
#include "server/core/paths.hpp"
#include "server/core/response.hpp"
#include "server/core/rfc7230.hpp"

namespace http {

// --- reader_lock -------------------------------------------------------------------------------

// A reader stores its count and then loads the writer's flag; without a fence between the two
// the store could still wait in its core's store buffer when the load is made, and a writer
// could miss it. Readers do not pay for that fence: the writer, after raising its flag, has the
// kernel run a full barrier on every core that runs one of this process's threads
// (membarrier), and a thread that is not running has been through one since its last store.
// Where membarrier is refused (seccomp), readers count themselves in with a read-modify-write,
// which fences.

namespace {

constexpr unsigned shared_slot = reader_lock::slots - 1;

// The slots owned by running threads, bit n for slot n; the shared slot is never handed out.
std::atomic<std::uint64_t> owned_slots{0};

// A thread's slot plus one, 0 until its first lock; constant-initialised, so reading it costs
// no more than a load.
thread_local unsigned slot_of_thread = 0;

// Set once the writers' barrier is registered; until then readers fence.
std::atomic<bool> writers_barrier{false};

// Gives the thread's slot back when it ends, so that a slot never has two owners.
struct slot_release {
  unsigned slot = shared_slot;
  ~slot_release() {
    if (slot == shared_slot) return;
    slot_of_thread = shared_slot + 1;  // a later lock in this thread's exit takes the shared one
    owned_slots.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_release);
  }
};

[[gnu::noinline]] unsigned take_slot() {
  std::uint64_t used = owned_slots.load(std::memory_order_relaxed);
  unsigned slot = shared_slot;
  for (;;) {
    std::uint64_t free = ~used & ((std::uint64_t{1} << shared_slot) - 1);
    if (free == 0) break;
    unsigned n = static_cast<unsigned>(__builtin_ctzll(free));
    if (owned_slots.compare_exchange_weak(used, used | std::uint64_t{1} << n, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
      slot = n;
      break;
    }
  }
  if (slot != shared_slot) {
    thread_local slot_release release;
    release.slot = slot;
  }
  slot_of_thread = slot + 1;
  return slot;
}

unsigned my_slot() {
  unsigned s = slot_of_thread;
  return s != 0 ? s - 1 : take_slot();
}

// Registers the barrier once; true where the kernel gives it.
bool barrier_registered() {
  static const bool registered = [] {
    long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    bool ok = cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
              syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    if (ok) writers_barrier.store(true, std::memory_order_relaxed);
    return ok;
  }();
  return registered;
}

void count_in(std::atomic<long>& n, unsigned slot) {
  if (slot != shared_slot && writers_barrier.load(std::memory_order_relaxed)) {
    // The slot is this thread's alone, and the writer orders it: a plain store.
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    n.fetch_add(1, std::memory_order_seq_cst);  // a full fence as well
  }
}

void count_out(std::atomic<long>& n, unsigned slot) {
  if (slot == shared_slot)
    n.fetch_sub(1, std::memory_order_release);
  else
    n.store(n.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

}  // namespace

void reader_lock::lock_shared() {
  unsigned i = my_slot();
  count_in(slots_[i].readers, i);
  // Sequentially consistent, as the writer's flag and its look at the counts are: with the
  // read-modify-write of the fallback that is what orders the two sides (a plain load on x86).
  if (writer_.load(std::memory_order_seq_cst)) [[unlikely]]
    wait_for_writer(i);
}

// A writer holds or wants the lock: step out of its way until it is done.
void reader_lock::wait_for_writer(unsigned i) {
  do {
    count_out(slots_[i].readers, i);
    while (writer_.load(std::memory_order_acquire)) std::this_thread::yield();
    count_in(slots_[i].readers, i);
  } while (writer_.load(std::memory_order_seq_cst));
}

void reader_lock::unlock_shared() {
  unsigned i = slot_of_thread - 1;  // set by lock_shared
  count_out(slots_[i].readers, i);
}

void reader_lock::lock() {
  while (writer_.exchange(true, std::memory_order_seq_cst)) std::this_thread::yield();
  // Once registered, every writer calls the barrier: a reader that has seen the registration
  // may skip its fence, whenever it saw it.
  if (barrier_registered() && syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
    std::abort();  // refused only when unregistered or unknown, and both were checked
  for (slot& s : slots_)
    while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void reader_lock::unlock() { writer_.store(false, std::memory_order_release); }

// --- path rules --------------------------------------------------------------------------------

namespace {

// Path bytes that a redirect keeps as they are: ALPHA DIGIT - . _ ~ $ & + , / : ; = @
constexpr rfc7230::table path_keep = rfc7230::make_table([](unsigned char c) {
  return rfc7230::alpha(c) || rfc7230::digit(c) ||
         std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
});

constexpr char upper_hex[] = "0123456789ABCDEF";
constexpr char lower_hex[] = "0123456789abcdef";

bool is_dot(std::string_view s) { return s == "."; }
bool is_dotdot(std::string_view s) { return s == ".."; }

// Whether a slash is followed by a slash or a dot in p[0, n): the only places where a path can
// leave its canonical form. Sixteen pairs at a time where the path is long enough (the last block
// overlapping the one before it), pair by pair where it is not.
bool slash_before_slash_or_dot(const char* p, std::size_t n) {
  if (n < 17) {
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (p[i] == '/' && (p[i + 1] == '/' || p[i + 1] == '.')) return true;
    return false;
  }
  for (std::size_t i = 0;; i += 16) {
    std::size_t at = std::min(i, n - 17);
    bytes16 a = load16(p + at), b = load16(p + at + 1);
    if (any_marked((a == '/') & ((b == '/') | (b == '.')))) return true;
    if (at == n - 17) return false;
  }
}

// Walks the elements after each slash: none may be empty (a run of slashes) except the last (the
// kept trailing slash), and none may be "." or "..".
bool elements_are_canonical(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t start = i + 1;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    if (elem.empty() ? end != path.size() : is_dot(elem) || is_dotdot(elem)) return false;
    i = end;
  }
  return true;
}

// Nearly every path has no slash before a slash or a dot, and that settles it; the walk is for
// the rest. Inline, so that dispatch, which asks it of every request, makes no call for it.
[[gnu::always_inline]] inline bool canonical(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  return !slash_before_slash_or_dot(path.data(), path.size()) || elements_are_canonical(path);
}

}  // namespace

bool is_canonical(std::string_view path) { return canonical(path); }

std::string canonical_path(std::string_view path) {
  if (path.empty()) return "/";
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end;
    if (is_dot(elem)) continue;
    if (is_dotdot(elem)) {
      // The path is rooted, so no ".." survives in out: this always drops a real element, and
      // at the root it drops nothing.
      std::size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(elem);
  }
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

void escape_path(std::string_view path, std::string& out) {
  for (unsigned char c : path) {
    if (path_keep[c]) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(upper_hex[c >> 4]);
      out.push_back(upper_hex[c & 15]);
    }
  }
}

void html_escape(std::string_view s, std::string& out) {
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

std::string redirect_target(const request& r, std::string_view canonical) {
  std::string t;
  t.reserve(r.scheme.size() + r.userinfo.size() + r.authority_host.size() + canonical.size() +
            r.query.size() + 8);
  if (!r.scheme.empty()) {
    t.append(r.scheme).append("://");
    if (r.has_userinfo) t.append(r.userinfo).push_back('@');
    t.append(r.authority_host);
  }
  escape_path(canonical, t);
  // The query goes back exactly as received, "?" and all, even when it is empty.
  if (r.has_query) t.append("?").append(r.query);
  return t;
}

std::string escape_non_ascii(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(lower_hex[c >> 4]);
      out.push_back(lower_hex[c & 15]);
    }
  }
  return out;
}

// --- fixed answers -----------------------------------------------------------------------------

namespace {

// OPTIONS *: the server-wide options answer.
void options(response_writer& w, const request& r) {
  w.set_header("Content-Length", "0");
  // The connection drops this much of a body before the head and closes if there is more.
  if (r.body != body_kind::none) w.discard_body(limits::fixed_answer_discard);
  w.set_status(200);
}

// "*" with any other method, the HTTP/2 preface among them.
void asterisk(response_writer& w, const request& r) {
  if (r.at_least(1, 1)) w.set_header("Connection", "close");
  w.set_status(400);
}

void not_found(response_writer& w) {
  w.set_header("Content-Type", "text/plain; charset=utf-8");
  w.set_header("X-Content-Type-Options", "nosniff");
  w.set_status(404);
  w.write("404 page not found\n");
}

void redirect(response_writer& w, const request& r, std::string_view canonical) {
  std::string target = redirect_target(r, canonical);
  w.set_header("Location", escape_non_ascii(target));
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.set_header("Content-Type", "text/html; charset=utf-8");
  w.set_status(301);
  if (get) {
    // The link holds the target before the Location's escaping of raw bytes.
    std::string body = "<a href=\"";
    html_escape(target, body);
    body.append("\">").append(reason_phrase(301)).append("</a>.\n\n");
    w.write(body);
  }
}

// The host part of a Host value or absolute-form authority, without any port.
std::string_view host_only(std::string_view h) {
  std::size_t colon = h.rfind(':');
  std::size_t bracket = h.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket))
    h = h.substr(0, colon);
  return h;
}

}  // namespace

// --- the table ---------------------------------------------------------------------------------

void route_table::handle(std::string_view pattern, handler h) {
  // An empty pattern can match nothing, and an empty handler could not be called.
  if (pattern.empty() || !h) return;
  std::lock_guard<reader_lock> g(lock_);
  if (auto it = exact_.find(pattern); it != exact_.end()) {
    it->second.h = std::move(h);  // registering again replaces; the entry stays where it is
    return;
  }
  std::string key(pattern);
  auto it = exact_.emplace(key, entry{key, std::move(h)}).first;
  exact_lengths_ |= std::uint64_t{1} << std::min<std::size_t>(pattern.size(), 63);
  if (pattern.back() == '/') {
    // Longest first; among equals, the earlier registration first.
    auto pos = subtrees_.begin();
    while (pos != subtrees_.end() && (*pos)->pattern.size() >= pattern.size()) ++pos;
    subtrees_.insert(pos, &it->second);
  }
  if (pattern.front() != '/') host_patterns_ = true;
}

const route_table::entry* route_table::exact(std::string_view path) const {
  auto it = exact_.find(path);
  return it != exact_.end() ? &it->second : nullptr;
}

const route_table::entry* route_table::match(std::string_view path) const {
  if (exact_lengths_ >> std::min<std::size_t>(path.size(), 63) & 1) {
    if (const entry* e = exact(path)) return e;
  }
  for (const entry* e : subtrees_) {
    // Patterns are short: compared in place, without a call to memcmp.
    const std::string& p = e->pattern;
    if (p.size() <= path.size() && std::equal(p.begin(), p.end(), path.begin(), [](char a, char b) { return a == b; }))
      return e;
  }
  return nullptr;
}

void route_table::dispatch(response_writer& w, const request& r) {
  if (r.target == "*") {
    if (r.method == "OPTIONS")
      options(w, r);
    else
      asterisk(w, r);
    return;
  }

  bool connect = r.method == "CONNECT";
  // CONNECT is looked up as it came, everything else only once its path is canonical.
  if (!connect && !canonical(r.path)) {
    redirect(w, r, canonical_path(r.path));
    return;
  }

  std::shared_lock<reader_lock> g(lock_);
  const entry* e = nullptr;
  if (!r.path.empty()) {
    if (host_patterns_ && !connect) {
      std::string_view host = host_only(r.scheme.empty() ? r.host : r.authority_host);
      if (!host.empty()) {
        std::string key;
        key.reserve(host.size() + r.path.size());
        key.append(host).append(r.path);
        e = match(key);
      }
    }
    if (e == nullptr) e = match(r.path);
  }
  if (e == nullptr)
    not_found(w);
  else
    e->h(w, r);
}

route_table& routes() {
  // Never destroyed: the loops may still dispatch while the process exits.
  static route_table* table = new route_table;
  return *table;
}

}  // namespace http
