#include "server/runtime/scheduler.hpp"

#include <utility>

namespace http {

bool scheduler::queue(std::vector<int>& fds) {
  {
    std::lock_guard lock(mutex_);
    incoming_.insert(incoming_.end(), fds.begin(), fds.end());
  }
  fds.clear();
  has_incoming_.store(true);
  return sleeping_.load();
}

void scheduler::pause_awaiter::await_suspend(std::coroutine_handle<> h) {
  l->timers_.push_back({std::chrono::steady_clock::now() + l->pause_, h});
}

void scheduler::sleep_awaiter::await_suspend(std::coroutine_handle<> h) {
  l->sleeper_ = {std::chrono::steady_clock::now() + d, h};
}

int scheduler::timeout_ms(bool& quiet) const {
  quiet = false;
  if (has_incoming_.load() || !deferred_.empty() || next_turn_ < round_.size()) return 0;
  if (timers_.empty() && !sleeper_.h && memory_waits_.empty()) {
    quiet = static_cast<bool>(quiet_);
    return quiet ? static_cast<int>(quiet_after.count()) : -1;
  }
  auto due = std::chrono::steady_clock::time_point::max();
  if (!timers_.empty()) due = timers_.front().due;
  if (sleeper_.h) due = std::min(due, sleeper_.due);
  if (!memory_waits_.empty()) {
    if (memory_granted_.load(std::memory_order_relaxed)) return 0;
    due = std::min(due, std::chrono::steady_clock::now() + memory_tick);
  }
  auto left = due - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  // Round up, so that a timer is never found early and spun on.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void scheduler::fire_timers() {
  auto now = std::chrono::steady_clock::now();
  if (sleeper_.h && sleeper_.due <= now) std::exchange(sleeper_.h, {}).resume();
  while (!timers_.empty() && timers_.front().due <= now) {
    auto h = timers_.front().h;
    timers_.pop_front();
    h.resume();
  }
}

// One round resumes every task deferred before it began, in order, but gives way to the loop's
// events after round_slice: the rest of the round goes on after them, ahead of later deferrals.
void scheduler::resume_deferred() {
  if (next_turn_ == round_.size()) {
    round_.clear();
    next_turn_ = 0;
    round_.swap(deferred_);
  }
  auto start = std::chrono::steady_clock::now();
  while (next_turn_ < round_.size()) {
    round_[next_turn_++].resume();
    if (std::chrono::steady_clock::now() - start >= round_slice) break;
  }
}

// The granted waits resume in the order they were queued on this loop, which is the order of
// their grants; the others wait on.
void scheduler::resume_granted() {
  std::erase_if(memory_waits_, [this](const memory_wait& m) {
    if (!m.w->granted.load(std::memory_order_acquire)) return false;
    granted_.push_back(m);
    return true;
  });
  for (const memory_wait& m : granted_) m.h.resume();
  granted_.clear();
}

void scheduler::run_due() {
  if (!memory_waits_.empty() && memory_granted_.load(std::memory_order_relaxed) &&
      memory_granted_.exchange(false, std::memory_order_acquire))
    resume_granted();
  if (!timers_.empty() || sleeper_.h) fire_timers();
  if (!deferred_.empty() || next_turn_ < round_.size()) resume_deferred();
}

}  // namespace http
