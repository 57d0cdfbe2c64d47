// A raw HTTP/1.x client for wire tests: sends bytes as given and reads answers exactly, with the
// shared reader (support/answers.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/answers.hpp"

namespace testing_support {

class client {
 public:
  // Connects to 127.0.0.1 (or ::1) at port; every wait is bounded by `patience`.
  explicit client(int port, bool ipv6 = false,
                  std::chrono::milliseconds patience = std::chrono::seconds(5));
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  void shutdown_write();

  // Reads one answer with its framing: Content-Length, chunked, or to the end of the stream.
  // head_request: the answer has no body whatever its headers say (a HEAD request). nullopt when
  // it is malformed, cut off or late; error() then says which.
  std::optional<answer> read(bool head_request = false);
  const std::string& error() const { return error_; }

  // Reads until the peer closes (true) or patience runs out (false); `rest` receives the bytes.
  bool closed(std::string* rest = nullptr);
  // True when the peer closes, or has closed, within `within`; bytes that arrive count as "not".
  bool closes_within(std::chrono::milliseconds within);
  // After the peer's end of data: how long until the peer closes its socket for good, seen as
  // the reset that a byte it never reads provokes; nullopt if that does not happen in `within`.
  std::optional<std::chrono::milliseconds> time_until_reset(std::chrono::milliseconds within);
  // Whatever arrives within `within`.
  std::string read_for(std::chrono::milliseconds within);

 private:
  bool fill();  // one more read into buf_; false at end or timeout

  int fd_ = -1;
  std::chrono::milliseconds patience_;
  std::string buf_;
  bool eof_ = false;
  std::string error_;
};

// Sends a request and reads its answer on a fresh connection.
std::optional<answer> exchange(int port, std::string_view request, bool head_request = false);

}  // namespace testing_support
