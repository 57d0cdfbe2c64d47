#include "server/runtime/loop.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace http {

namespace {
constexpr std::uint32_t socket_events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// epoll's user data for the wake-up eventfd; connections use their io_source's address.
char wake_tag;
}  // namespace

loop::loop(starter start, std::chrono::milliseconds pause)
    : start_(std::move(start)), pause_(pause) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd_ < 0 || wake_fd_ < 0) std::abort();  // start-up only: no descriptors at all
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = &wake_tag;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) std::abort();
}

loop::~loop() {
  close(wake_fd_);
  close(epfd_);
}

bool loop::watch(int fd, io_source* src) {
  epoll_event ev{};
  ev.events = socket_events;
  ev.data.ptr = src;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  src->prev = &live_;
  src->next = live_.next;
  if (live_.next) live_.next->prev = src;
  live_.next = src;
  return true;
}

void loop::forget(io_source* src) {
  if (!src->prev) return;
  src->prev->next = src->next;
  if (src->next) src->next->prev = src->prev;
  src->prev = src->next = nullptr;
}

void loop::adopt(std::vector<int>& fds) {
  {
    std::lock_guard lock(mutex_);
    incoming_.insert(incoming_.end(), fds.begin(), fds.end());
  }
  fds.clear();
  // A loop that is not waiting in epoll looks at its queue before it waits again, so only a
  // sleeping one needs the wake-up (and the interrupt that comes with it). With the loop's
  // store of `sleeping_` and load of `has_incoming_`, one of the two sides sees the other.
  has_incoming_.store(true);
  if (sleeping_.load()) {
    std::uint64_t one = 1;
    // A full counter still wakes the loop; nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void loop::take_incoming() {
  has_incoming_.store(false);
  {
    std::lock_guard lock(mutex_);
    taken_.swap(incoming_);
  }
  for (int fd : taken_) start_(*this, fd);
  taken_.clear();
}

void loop::pause_awaiter::await_suspend(std::coroutine_handle<> h) {
  l->timers_.push_back({std::chrono::steady_clock::now() + l->pause_, h});
}

void loop::sleep_awaiter::await_suspend(std::coroutine_handle<> h) {
  l->sleeper_ = {std::chrono::steady_clock::now() + d, h};
}

int loop::timeout_ms() const {
  if (!deferred_.empty()) return 0;
  if (timers_.empty() && !sleeper_.h && parked_.empty()) return -1;
  auto due = std::chrono::steady_clock::time_point::max();
  if (!timers_.empty()) due = timers_.front().due;
  if (sleeper_.h) due = std::min(due, sleeper_.due);
  if (!parked_.empty()) due = std::min(due, next_tick_);
  auto left = due - std::chrono::steady_clock::now();
  if (left <= left.zero()) return 0;
  // Round up, so that a timer is never found early and spun on.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void loop::fire_timers() {
  auto now = std::chrono::steady_clock::now();
  if (sleeper_.h && sleeper_.due <= now) std::exchange(sleeper_.h, {}).resume();
  while (!timers_.empty() && timers_.front().due <= now) {
    auto h = timers_.front().h;
    timers_.pop_front();
    h.resume();
  }
}

void loop::run() {
  constexpr int batch = 256;
  epoll_event events[batch];
  while (!stopped_) {
    sleeping_.store(true);
    int timeout = has_incoming_.load() ? 0 : timeout_ms();
    bool quiet_wait = quiet_ && timeout < 0;
    if (quiet_wait) timeout = static_cast<int>(quiet_after.count());
    int n = epoll_wait(epfd_, events, batch, timeout);
    sleeping_.store(false);
    if (quiet_wait && n == 0) quiet_();
    if (has_incoming_.load()) take_incoming();
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wake_tag) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      auto* src = static_cast<io_source*>(tag);
      std::uint32_t e = events[i].events;
      if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) src->hangup = true;
      if (e & EPOLLIN) src->drained = false;
      if (src->waiter && (!src->attempt || src->attempt(*src))) {
        src->attempt = nullptr;
        std::exchange(src->waiter, {}).resume();
      }
    }
    if (!timers_.empty() || sleeper_.h) fire_timers();
    if (!deferred_.empty()) resume_all(deferred_);
    if (!parked_.empty() && std::chrono::steady_clock::now() >= next_tick_) {
      next_tick_ = std::chrono::steady_clock::now() + park_tick;
      resume_all(parked_);
    }
  }
}

// Those that defer or park again while they run wait for the next round.
void loop::resume_all(std::vector<std::coroutine_handle<>>& list) {
  resuming_.swap(list);
  for (auto h : resuming_) h.resume();
  resuming_.clear();
}


}  // namespace http
