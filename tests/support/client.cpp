#include "support/client.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace testing_support {

int response::status() const {
  // "HTTP/1.1 200 OK"
  return status_line.size() >= 12 ? std::atoi(status_line.c_str() + 9) : 0;
}

std::optional<std::string> response::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : headers) {
    if (n == name) {
      if (found) return std::string("<several>");
      found = v;
    }
  }
  return found;
}

std::vector<std::string> response::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

client::client(int port, bool ipv6, std::chrono::milliseconds patience) : patience_(patience) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

client::~client() {
  if (fd_ >= 0) ::close(fd_);
}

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
  if (poll(&p, 1, static_cast<int>(patience_.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> client::line() {
  for (;;) {
    std::size_t lf = buf_.find("\r\n");
    if (lf != std::string::npos) {
      std::string l = buf_.substr(0, lf);
      buf_.erase(0, lf + 2);
      return l;
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<response> client::read(bool head_request) {
  response r;
  auto status = line();
  if (!status) return std::nullopt;
  r.status_line = *status;
  r.raw = *status + "\r\n";
  for (;;) {
    auto l = line();
    if (!l) return std::nullopt;
    r.raw += *l + "\r\n";
    if (l->empty()) break;
    std::size_t colon = l->find(": ");
    if (colon == std::string::npos) return std::nullopt;
    r.headers.emplace_back(l->substr(0, colon), l->substr(colon + 2));
  }
  int code = r.status();
  if (head_request || (code >= 100 && code < 200) || code == 204 || code == 304) return r;
  if (auto te = r.header("Transfer-Encoding"); te && *te == "chunked") {
    for (;;) {
      auto size_line = line();
      if (!size_line) return std::nullopt;
      r.raw += *size_line + "\r\n";
      std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      r.chunk_sizes.push_back(size);
      while (buf_.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      r.body += buf_.substr(0, size);
      r.raw += buf_.substr(0, size + 2);
      buf_.erase(0, size + 2);
      if (size == 0) return r;  // no trailers are ever sent
    }
  }
  if (auto cl = r.header("Content-Length")) {
    std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
    while (buf_.size() < size) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, size);
    r.raw += r.body;
    buf_.erase(0, size);
    return r;
  }
  while (fill()) {
  }
  if (!eof_) return std::nullopt;
  r.body = std::move(buf_);
  buf_.clear();
  r.raw += r.body;
  return r;
}

bool client::closed(std::string* rest) {
  while (fill()) {
  }
  if (rest) *rest = buf_;
  return eof_;
}

bool client::closes_within(std::chrono::milliseconds within) {
  if (!buf_.empty()) return false;
  auto saved = patience_;
  patience_ = within;
  bool got = fill();
  patience_ = saved;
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
  buf_.clear();
  return out;
}

std::optional<response> exchange(int port, std::string_view request, bool head_request) {
  client c(port);
  c.send(request);
  return c.read(head_request);
}

}  // namespace testing_support
