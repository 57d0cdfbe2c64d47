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
    : scheduler(pause), start_(std::move(start)) {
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

bool loop::watch_listener(int fd, io_source* src) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.ptr = src;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void loop::unwatch_listener(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

void loop::forget(io_source* src) {
  // A null prev means not linked, so a repeated call does nothing; the head live_ gives even the
  // first source a prev.
  if (!src->prev) return;
  src->prev->next = src->next;
  if (src->next) src->next->prev = src->prev;
  src->prev = src->next = nullptr;
}

void loop::adopt(std::vector<int>& fds) {
  if (queue(fds)) {
    std::uint64_t one = 1;
    // A full counter still wakes the loop; nothing to do on failure.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void loop::run() {
  constexpr int batch = 256;
  epoll_event events[batch];
  while (!stopped_) {
    // Set before timeout_ms() checks the queue: the other way round, a socket queued in between
    // would bring no wake-up and could wait out the whole timeout.
    sleeping_.store(true);
    bool quiet;
    int timeout = timeout_ms(quiet);
    int n = epoll_wait(epfd_, events, batch, timeout);
    sleeping_.store(false);
    if (quiet && n == 0) went_quiet();
    if (has_queued()) take_queued([this](int fd) { start_(*this, fd); });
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
      // An attempt that returns false leaves the waiter in place for the next event.
      if (src->waiter && (!src->attempt || src->attempt(*src))) {
        // Both fields are cleared before the resume, since the task may start its next wait there,
        // or end and take src with it.
        src->attempt = nullptr;
        if (src->background) defer(std::exchange(src->waiter, {}));
        else std::exchange(src->waiter, {}).resume();
      }
    }
    run_due();
  }
}



}  // namespace http
