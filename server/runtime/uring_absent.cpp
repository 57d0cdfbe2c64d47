// The io_uring loop in a build without liburing (GREETER_IO_URING off): it refuses every ring as a
// kernel without io_uring does, with ENOSYS, so the automatic choice serves on epoll and a forced
// io_uring ends serving with that error. No loop is ever made, so the members the listener and
// uring_io name are here only to be linked.
#include <cerrno>
#include <cstdlib>

#include "server/runtime/uring_loop.hpp"

namespace http {

namespace {
[[noreturn]] void no_loop() { std::abort(); }
}  // namespace

std::unique_ptr<uring_loop> uring_loop::make(starter, std::chrono::milliseconds, int& err, std::size_t, unsigned) {
  err = ENOSYS;
  return nullptr;
}

uring_loop::~uring_loop() = default;

void uring_loop::run() { no_loop(); }
void uring_loop::adopt(std::vector<int>&) { no_loop(); }
bool uring_loop::watch(int, accept_source&, bool) { no_loop(); }
void uring_loop::arm_accept(accept_source&) { no_loop(); }
std::uint32_t uring_loop::open(int) { no_loop(); }
void uring_loop::close(std::uint32_t) { no_loop(); }
bool uring_loop::take(std::uint32_t, std::span<char>) { no_loop(); }
bool uring_loop::has_input(std::uint32_t) const { no_loop(); }
void uring_loop::wait_receive(std::uint32_t, std::coroutine_handle<>, std::span<char>) { no_loop(); }
void uring_loop::wait_readable(std::uint32_t, std::coroutine_handle<>) { no_loop(); }
bool uring_loop::start_send(std::uint32_t, std::coroutine_handle<>, std::span<const char>) { no_loop(); }
void uring_loop::shutdown_send(std::uint32_t) { no_loop(); }
void uring_loop::set_background(std::uint32_t, bool) { no_loop(); }

}  // namespace http
