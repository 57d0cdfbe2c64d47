// The coroutine types of the runtime: tasks that run by themselves, and subtasks that a task
// awaits for a result.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

namespace http {

// A fire-and-forget coroutine: it runs at once until its first pause and frees its frame when it
// ends. Connection tasks are of this type.
struct task {
  struct promise_type {
    task get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// A lazily started coroutine that a task awaits for a result. Its frame is allocated per call, so
// it serves off the hot path only.
template <class T>
class subtask {
 public:
  struct promise_type {
    T value{};
    std::coroutine_handle<> parent;
    subtask get_return_object() noexcept {
      return subtask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct final_awaiter {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().parent;
      }
      void await_resume() noexcept {}
    };
    final_awaiter final_suspend() noexcept { return {}; }
    void return_value(T v) noexcept { value = std::move(v); }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  subtask(subtask&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  subtask(const subtask&) = delete;
  ~subtask() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
    h_.promise().parent = parent;
    return h_;
  }
  T await_resume() noexcept { return std::move(h_.promise().value); }

 private:
  explicit subtask(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

}  // namespace http
