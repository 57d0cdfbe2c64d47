// The runtime: one edge-triggered epoll loop per CPU, each on its own thread.
//
// A connection lives on one loop for its whole life, so nothing on the request path is shared
// between threads. The only cross-thread traffic is accepting: the first loop handing sockets to
// the others, or every loop taking its own from the one listening socket.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "server/runtime/scheduler.hpp"

namespace http {

// What epoll reports to: one per watched descriptor, inside the frame of the task that uses it.
// The loop links every live one into a list: only the kernel would otherwise know where a waiting
// task's frame is.
struct io_source {
  std::coroutine_handle<> waiter;  // the task, while it waits
  // The waiter's operation, retried on each event; true once it has completed. None: any event
  // ends the wait.
  bool (*attempt)(io_source&) = nullptr;
  io_source* prev = nullptr;
  io_source* next = nullptr;
  // Last, so that a derived type's small fields fill the padding after them.
  bool hangup = false;   // the peer closed or the socket failed: always try reads
  bool drained = false;  // the last read came up short: wait for the next edge
  bool background = false;  // the waiter resumes in the loop's deferred turns
};

class loop final : public scheduler {
 public:
  using starter = std::function<void(loop&, int fd)>;

  // `pause` is the length of every pause(); start(l, fd) begins serving an adopted socket.
  loop(starter start, std::chrono::milliseconds pause);
  ~loop();

  // Runs the loop on the calling thread until stop() is called from within it.
  void run();

  // Thread-safe: hands accepted sockets to this loop (one wake-up per batch).
  void adopt(std::vector<int>& fds);

  bool watch(int fd, io_source* src);
  void forget(io_source* src);
  // The listening socket, watched by this loop beside others (EPOLLEXCLUSIVE): a new connection
  // wakes one loop that waits, not all of them. Not a connection, so not in the list.
  bool watch_listener(int fd, io_source* src);
  void unwatch_listener(int fd);

 private:
  int epfd_ = -1;
  int wake_fd_ = -1;
  starter start_;
  io_source live_;  // head of the list of watched sources
};

}  // namespace http
