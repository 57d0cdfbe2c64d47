// The connection task over the scripted peer, where a head arrives in pieces with waits between
// them, or outgrows the input buffer while the memory budget has no room: it is answered as if it
// had come whole, and at every such wait the connection has given its request_state back to the
// loop's pool, keeping only what it has of the head.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "greet.hpp"
#include "server/http/route_table.hpp"
#include "support/script_io.hpp"

using testing_support::script;

namespace {

const http::handler dispatch = [](http::response_writer& w, const http::request& r) {
  static http::route_table* t = [] {
    auto* table = new http::route_table;
    table->handle("/", greet);
    return table;
  }();
  t->dispatch(w, r);
};

struct pieced {
  const char* note;
  std::string input;
  std::vector<std::size_t> pieces;
  std::size_t answered_at = 0;  // input taken when the answer went out, if before the end
};

void PrintTo(const pieced& p, std::ostream* os) { *os << p.note; }

const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string long_get = "GET /long HTTP/1.1\r\nHost: x\r\nX: " + std::string(3900, 'v') + "\r\n\r\n";

const std::vector<pieced> rows = {
    {"cut in the request line, a field and the blank line", get, {3, 14, 6, 2}},
    {"byte by byte", get, std::vector<std::size_t>(get.size(), 1)},
    {"empty lines first, one cut after a CR", "\r\n\r\n" + get, {3, 2, 1}},
    {"a pipelined head, cut after the first request", get + get, {get.size() + 9, 10}},
    {"a head of nearly an input buffer", long_get, {1000, 2000, 900, 20}},
    {"a request line refused before the head ends", "GET /a HTTP/2.5\r\nHost: x\r\n\r\n", {5, 12, 3}, 17},
};

class waiting_mid_head : public ::testing::TestWithParam<pieced> {};

TEST_P(waiting_mid_head, answers_as_if_whole_and_waits_without_its_request_state) {
  const pieced& p = GetParam();
  script whole;
  whole.input = p.input;
  testing_support::run(whole, dispatch);

  script s;
  s.input = p.input;
  s.pieces = p.pieces;
  http::conn_context ctx(dispatch, testing_support::script_date);
  std::set<std::size_t> waited_without;  // input taken when a wait for input began with the state in the pool
  s.on_readable = [&] {
    if (ctx.states.available() == 1) waited_without.insert(s.in_pos);
  };
  testing_support::run(s, ctx);
  ASSERT_TRUE(s.ended && !s.hung);
  EXPECT_EQ(s.output, whole.output);
  if (p.answered_at) {
    EXPECT_EQ(s.input_read_at_first_send, p.answered_at);
  }
  std::size_t at = 0;
  for (std::size_t n : p.pieces) {
    at += n;
    if (at < s.in_pos) {
      EXPECT_TRUE(waited_without.count(at)) << "held its request_state while waiting at " << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(table, waiting_mid_head, ::testing::ValuesIn(rows));

// A loop of the connection's own, run by hand.
struct hand_loop : http::scheduler {
  hand_loop() : scheduler(std::chrono::milliseconds(1)) {}
  using scheduler::run_due;
};

TEST(waiting_for_memory, a_long_head_waits_for_a_block_without_its_request_state) {
  const std::string head = "GET /long HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'v') + "\r\n\r\n";
  script whole;
  whole.input = head;
  testing_support::run(whole, dispatch);

  http::memory_budget budget(http::blocks::size);
  ASSERT_TRUE(budget.try_take(http::blocks::size));  // another connection's long head holds the room
  hand_loop loop;
  http::conn_context ctx(dispatch, testing_support::script_date);
  ctx.budget = &budget;
  ctx.sched = &loop;
  script s;
  s.input = head;
  http::serve_connection<testing_support::script_io>(ctx, &s);
  bool waited = false;
  for (int i = 0; i < 100000 && !s.ended; ++i) {
    if (s.waiter) {
      if (s.step()) std::exchange(s.waiter, {}).resume();
      continue;
    }
    loop.run_due();
    if (s.waiter || s.ended || waited) continue;
    // Suspended in no operation and in no turn: it waits for the budget.
    ASSERT_EQ(budget.waiting(), 1u);
    EXPECT_EQ(ctx.states.available(), 1u) << "held its request_state while waiting for memory";
    EXPECT_EQ(s.in_pos, http::limits::input_buffer) << "read past its input buffer without room";
    waited = true;
    budget.give(http::blocks::size);  // the other head is answered: its room goes to this one
  }
  ASSERT_TRUE(s.ended);
  EXPECT_TRUE(waited);
  EXPECT_EQ(s.output, whole.output);
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
