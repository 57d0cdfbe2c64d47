// The whole connection task fed from a byte stream through the scripted peer. The first byte of
// an input picks how the peer behaves (how the stream is cut, how much each write takes, how the
// stream ends), the second seeds the cuts, the rest is the stream. Whatever the bytes:
//  - the task ends when the input ends;
//  - the output is a sequence of well-formed answers, one per request dispatched (plus at most one
//    raw or 417 answer, last), each greeting carrying its own request's path, in order;
//  - nothing follows an answer that closes the connection;
//  - cutting the stream differently changes no byte of the output (but for interim 100 answers,
//    which depend on whether the body had arrived yet).
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "greet.hpp"
#include "server/http/route_table.hpp"
#include "support/script_io.hpp"

namespace {

using testing_support::answer;
using testing_support::script;

struct dispatched {
  bool head = false;
  bool greeted = false;
  std::string greeting;
};

std::vector<dispatched>* seen = nullptr;

http::route_table& table() {
  static http::route_table* t = [] {
    auto* t = new http::route_table;
    t->handle("/", [](http::response_writer& w, const http::request& r) {
      seen->back().greeted = true;
      seen->back().greeting = "hello" + std::string(r.path);
      greet(w, r);
    });
    return t;
  }();
  return *t;
}

const http::handler dispatch = [](http::response_writer& w, const http::request& r) {
  seen->push_back({r.method == "HEAD", false, {}});
  table().dispatch(w, r);
};

void run(script& s, std::vector<dispatched>& log) {
  seen = &log;
  testing_support::run(s, dispatch);
  seen = nullptr;
  fuzz::check(!s.hung, "the task waits after the end of its input");
  fuzz::check(!s.runaway, "the task runs away");
  fuzz::check(s.ended, "the task did not end");
  fuzz::check(!s.write_after_shutdown, "a write after the sending side was shut");
}

bool closes(const answer& a) {
  if (a.to_close) return true;
  std::string c = a.header("Connection").value_or("");
  if (a.status_line.starts_with("HTTP/1.0")) return c != "keep-alive";
  return c == "close";
}

std::string finals_only(const std::vector<answer>& answers) {
  std::string out;
  for (const answer& a : answers)
    if (!a.interim) out += a.raw;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const unsigned flags = bytes[0];
  const std::string_view control(reinterpret_cast<const char*>(bytes), 2);
  const std::string_view stream(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  script s;
  s.input = stream;
  s.ends_with_reset = flags & 1;
  constexpr std::size_t rooms[] = {0, 1, 7, 1000};
  s.write_room = rooms[(flags >> 1) & 3];
  const bool write_failure = flags & 8;
  if (write_failure) s.fail_writes_after = bytes[1] * 37u;
  const unsigned mode = flags >> 4;
  if (mode == 1) {
    s.pieces.assign(stream.size(), 1);
  } else if (mode >= 2) {
    fuzz::rng r(control);
    const std::size_t most = std::size_t{1} << (mode - 1);  // 2 .. 16384
    for (std::size_t at = 0; at < stream.size();) {
      std::size_t n = r.below(most + 1);  // empty pieces too: a wake-up with nothing new
      s.pieces.push_back(n);
      at += n;
    }
  }

  std::vector<dispatched> log;
  run(s, log);
  if (write_failure) return 0;  // the peer went away: any prefix of the answers is right

  std::vector<answer> answers;
  std::string error = testing_support::read_answers(
      s.output, [&](std::size_t i) { return i < log.size() && log[i].head; }, answers);
  if (!error.empty()) fuzz::fail(error.c_str());

  std::size_t finals = 0;
  bool closed = false;
  for (const answer& a : answers) {
    if (a.interim) continue;
    fuzz::check(!closed, "an answer after one that closes the connection");
    closed = closes(a);
    if (finals < log.size()) {
      fuzz::check(a.header("Date") == testing_support::script_date, "a dispatched answer without its Date");
      const dispatched& d = log[finals];
      if (d.greeted && !d.head) {
        fuzz::check(a.status == 200, "a greeting that is not a 200");
        fuzz::check(a.body == d.greeting, "a greeting with another request's path");
      }
    } else {
      fuzz::check(finals == log.size(), "more than one answer beyond the dispatched requests");
      fuzz::check(a.status == 400 || a.status == 431 || a.status == 417, "an unexpected undispatched answer");
      fuzz::check(closed, "an undispatched answer leaves the connection open");
    }
    ++finals;
  }
  // A peer that resets may lose answers that were still gathered for one write.
  if (!s.ends_with_reset) fuzz::check(finals >= log.size(), "a dispatched request went unanswered");

  if (!s.ends_with_reset && (mode != 0 || s.write_room != 0)) {
    script whole;
    whole.input = stream;
    std::vector<dispatched> whole_log;
    run(whole, whole_log);
    std::vector<answer> whole_answers;
    error = testing_support::read_answers(
        whole.output, [&](std::size_t i) { return i < whole_log.size() && whole_log[i].head; }, whole_answers);
    if (!error.empty()) fuzz::fail(error.c_str());
    fuzz::check(finals_only(answers) == finals_only(whole_answers), "cutting the stream changes the answers");
  }
  return 0;
}
