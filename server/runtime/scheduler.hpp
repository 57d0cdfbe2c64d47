// What every event loop keeps besides its kernel interface: the closing pauses, the accept loop's
// sleep, the turns a task gives up (defer), the tasks that wait for room in the memory budget, and
// the queue of sockets other threads hand it. A connection asks for a turn or a tick through this
// type, whichever backend's loop runs it.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "server/runtime/budget.hpp"

namespace http {

class scheduler {
 public:
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  void stop() { stopped_ = true; }

  // Resumes h after the work that is ready now: a task that has had its share of the loop lets
  // the others run.
  void defer(std::coroutine_handle<> h) { deferred_.push_back(h); }
  // A round of deferred turns runs no longer than this before the loop looks for events again,
  // so that a connection that has just become ready does not wait behind every busy one.
  static constexpr std::chrono::microseconds round_slice{1000};
  // Resumes h once the budget has granted w (queued there by the caller, with w.ready =
  // memory_flag()), in the order of the grants. Another loop's thread may grant it: the flag is
  // looked at after every round of events, and a loop that would sleep longer wakes every
  // memory_tick to look, since nothing wakes it for a grant; a grant that waits for a sleeping loop
  // leaves its memory unused meanwhile.
  void wait_for_memory(budget_waiter& w, std::coroutine_handle<> h) { memory_waits_.push_back({&w, h}); }
  std::atomic<bool>* memory_flag() { return &memory_granted_; }
  static constexpr std::chrono::milliseconds memory_tick{1};

  // Waits the loop's fixed pause; all pauses are equal, so a FIFO keeps them in order.
  struct pause_awaiter {
    scheduler* l;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };
  pause_awaiter pause() { return {this}; }

  // Waits for any length of time; one such wait at a time per loop (the accept loop's back-off).
  struct sleep_awaiter {
    scheduler* l;
    std::chrono::milliseconds d;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };
  sleep_awaiter sleep(std::chrono::milliseconds d) { return {this, d}; }

  // Runs f when the loop has had nothing to do for quiet_after (housekeeping after a burst).
  void when_quiet(std::function<void()> f) { quiet_ = std::move(f); }
  static constexpr std::chrono::milliseconds quiet_after{1000};

 protected:
  explicit scheduler(std::chrono::milliseconds pause) : pause_(pause) {}
  ~scheduler() = default;

  // Thread-safe: queues sockets for the loop. True when the loop sleeps and must be woken: a loop
  // that is not waiting looks at its queue before it waits again, and with its store of
  // `sleeping_` and the load of `has_incoming_`, one of the two sides sees the other.
  bool queue(std::vector<int>& fds);
  // Calls f(fd) for every socket queued since the last call.
  template <class F>
  void take_queued(F&& f) {
    has_incoming_.store(false);
    {
      std::lock_guard lock(mutex_);
      taken_.swap(incoming_);
    }
    for (int fd : taken_) f(fd);
    taken_.clear();
  }
  bool has_queued() const { return has_incoming_.load(); }

  // How long the loop may wait for events: -1 for as long as it takes. When it would wait for
  // ever and has something to do once quiet, it waits quiet_after and `quiet` says so: if nothing
  // came by then, it calls went_quiet().
  int timeout_ms(bool& quiet) const;
  void went_quiet() { quiet_(); }
  // After the events: due pauses and sleep, deferred turns, and the tasks granted their memory.
  void run_due();

  std::atomic<bool> sleeping_{false};  // in the kernel's wait, or about to be
  bool stopped_ = false;

 private:
  void fire_timers();
  void resume_deferred();
  void resume_granted();

  std::chrono::milliseconds pause_;
  std::mutex mutex_;
  std::atomic<bool> has_incoming_{false};  // sockets wait in incoming_
  std::vector<int> incoming_, taken_;
  struct timer {
    std::chrono::steady_clock::time_point due;
    std::coroutine_handle<> h;
  };
  std::deque<timer> timers_;
  timer sleeper_{};  // the one sleep() in progress, if any
  std::vector<std::coroutine_handle<>> deferred_;
  std::vector<std::coroutine_handle<>> round_;  // the deferred turns of the round in progress
  std::size_t next_turn_ = 0;                   // the first of round_ not yet resumed
  struct memory_wait {
    budget_waiter* w;
    std::coroutine_handle<> h;
  };
  std::vector<memory_wait> memory_waits_, granted_;
  std::atomic<bool> memory_granted_{false};  // the budget granted one of memory_waits_
  std::function<void()> quiet_;
};

}  // namespace http
