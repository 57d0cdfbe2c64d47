/*
 * Drives one blocking TCP connection for tests, collecting received bytes in a buffer that the
 * shared parser reads from the front. The reading methods go through fill, which waits for one
 * arrival and records the end of the stream in eof_. That flag is how callers tell an ended stream
 * from a wait that ran out, since fill returns false for both.
 */
#include "support/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/connect.hpp"

namespace testing_support {

client::client(int port, bool ipv6, std::chrono::milliseconds patience) : patience_(patience) {
  fd_ = connect_loopback(port, {.ipv6 = ipv6});
}

client::~client() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because a send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would kill the test program; the error is not reported
// here.
void client::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool client::fill() {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // The timeout covers this one wait, so a caller that loops gets a fresh one after each arrival.
  if (poll(&p, 1, static_cast<int>(patience_.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A receive error, such as a reset, counts as the end just like an orderly close.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<answer> client::read(bool head_request) {
  // The whole buffer is read again after each fill: answers here are small enough for that.
  for (;;) {
    // Sampled before parsing: when fill meets the end, the loop parses once more with this true,
    // which lets a body without a length complete.
    const bool at_end = eof_;
    answer a;
    parsed p = parse_answer(buf_, head_request, at_end, a);
    if (p.state == parsed::complete) {
      // Removes just this answer, so pipelined ones behind it stay for the next read.
      buf_.erase(0, p.size);
      error_.clear();
      return a;
    }
    if (p.state == parsed::malformed || at_end) {
      error_ = (p.state == parsed::malformed ? "" : "the stream ended: ") + p.error;
      return std::nullopt;
    }
    if (!fill() && !eof_) {
      error_ = "no more came in time: " + p.error;
      return std::nullopt;
    }
  }
}

bool client::closed(std::string* rest) {
  while (fill()) {
  }
  // Copies the buffer without emptying it, unlike read_for, so the bytes remain readable.
  if (rest) *rest = buf_;
  return eof_;
}

bool client::closes_within(std::chrono::milliseconds within) {
  if (!buf_.empty()) return false;
  auto saved = patience_;
  patience_ = within;
  bool got = fill();
  patience_ = saved;
  // Needs both: a timeout also gives no bytes but leaves eof_ false.
  return !got && eof_;
}

std::optional<std::chrono::milliseconds> client::time_until_reset(
    std::chrono::milliseconds within) {
  auto start = std::chrono::steady_clock::now();
  // A byte the peer will never read: closing on it makes the peer's kernel answer with a reset.
  ::send(fd_, "x", 1, MSG_NOSIGNAL);
  while (std::chrono::steady_clock::now() - start < within) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // Polls the kernel's connection state, which shows the reset without reading from the socket.
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string client::read_for(std::chrono::milliseconds within) {
  auto saved = patience_;
  patience_ = within;
  while (fill()) {
  }
  patience_ = saved;
  std::string out = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
  buf_.clear();
  return out;
}

std::optional<answer> exchange(int port, std::string_view request, bool head_request) {
  client c(port);
  c.send(request);
  return c.read(head_request);
}

}  // namespace testing_support
