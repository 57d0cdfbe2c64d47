// What a connection asks of whichever loop runs it, beside its I/O: a later turn, or a look again
// on the next tick. Both backends' loops provide it, so conn_context names one type for both.
#pragma once

#include <coroutine>

namespace http {

class scheduler {
 public:
  // Resumes h after the work that is ready now: a task that has had its share of the loop lets
  // the others run.
  virtual void defer(std::coroutine_handle<> h) = 0;
  // Resumes h on the next tick: a task that waits for something no event reports, such as memory
  // that another thread may free, looks again then.
  virtual void park(std::coroutine_handle<> h) = 0;

 protected:
  ~scheduler() = default;
};

}  // namespace http
