#include "server/core/response.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <span>

#include "server/core/copy.hpp"
#include "server/core/http_date.hpp"
#include "server/core/rfc7230.hpp"
#include "server/core/sniff.hpp"

namespace http {

using namespace rfc7230;

namespace {

using copy::appender;
using copy::put;
using copy::unchecked;

// Most a chunk's size line, its CRLF and the last chunk add to a piece of body.
constexpr std::size_t chunk_framing = 16 + 2 + 2 + 5;
// Room a large body passed on keeps around it for the rest of its answer: the head, moved in
// front of it, and what the body buffer still holds after it.
constexpr std::size_t answer_room = 4096;
// A head without the handler's headers: every literal piece, the longest reason, the date, the
// digits of any length, the longest sniffed type and Connection value.
constexpr std::size_t short_head = 256;

}  // namespace

class response::body_bytes {
 public:
  body_bytes(std::span<const std::string_view> parts, std::size_t size) : parts_(parts), left_(size) {}
  std::size_t size() const { return left_; }
  // Copies the next n bytes to dst; take() also consumes them.
  void peek(char* dst, std::size_t n) const {
    for (std::size_t i = i_, off = off_; n > 0; ++i, off = 0) {
      std::size_t k = std::min(n, parts_[i].size() - off);
      dst = put(dst, parts_[i].substr(off, k));
      n -= k;
    }
  }
  void take(char* dst, std::size_t n) {
    peek(dst, n);
    left_ -= n;
    for (; n > 0; ++i_, off_ = 0) {
      std::size_t k = parts_[i_].size() - off_;
      if (n < k) {
        off_ += n;
        return;
      }
      n -= k;
    }
  }
  // Every byte left, piece by piece.
  template <class F>
  void each(F&& f) const {
    for (std::size_t i = i_, off = off_; i < parts_.size(); ++i, off = 0) {
      if (parts_[i].size() > off) f(parts_[i].substr(off));
    }
  }

 private:
  std::span<const std::string_view> parts_;
  std::size_t i_ = 0, off_ = 0;  // the next byte: parts_[i_][off_]
  std::size_t left_ = 0;
};

std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool response::begin(const request& r) {
  is_head_ = r.method == "HEAD";
  http10_ = r.major == 1 && r.minor == 0;
  asks_close_ = http10_ ? (r.conn_close || !r.conn_keep_alive) : r.conn_close;
  wants_keep_alive_ = http10_ && r.conn_keep_alive;
  declared_body_ = r.body != body_kind::none;
  expects_continue_ = r.expect_continue;
  // 100-continue means nothing to HTTP/1.0 peers, nor without a body to send.
  owes_continue_ = r.expect_continue && r.at_least(1, 1) && declared_body_;

  status_ = 0;
  fields_.clear();
  arena_.clear();
  buffered_ = 0;
  written_ = 0;
  passed_.clear();
  discard_limit_ = 0;
  step_ = step::handler;
  frozen_ = body_done_ = auto_length_ = false;
  end_ = ending::keep;
  framing_ = framing::none;
  content_type_ = {};
  connection_ = {};

  if (!r.expect_other) return true;
  // An expectation this server cannot meet.
  owes_continue_ = false;
  set_header("Connection", "close");
  set_status(417);
  return false;
}

void response::give_back(std::size_t keep) {
  if (passed_.capacity() > keep) buffer().swap(passed_);
  if (arena_.capacity() > keep) std::string().swap(arena_);
}

void response::append_field(std::string_view name, std::string_view value) {
  field f;
  f.name_off = static_cast<std::uint32_t>(arena_.size());
  canonical_name(name, arena_);
  f.name_len = static_cast<std::uint32_t>(arena_.size() - f.name_off);
  f.value_off = static_cast<std::uint32_t>(arena_.size());
  arena_.append(value);
  f.value_len = static_cast<std::uint32_t>(value.size());
  fields_.push_back(f);
}

void response::set_header(std::string_view name, std::string_view value) {
  if (frozen_) return;
  del_header(name);
  append_field(name, value);
}

void response::add_header(std::string_view name, std::string_view value) {
  if (frozen_) return;
  append_field(name, value);
}

void response::del_header(std::string_view name) {
  if (frozen_) return;
  std::erase_if(fields_, [&](const field& f) { return iequals(name_of(f), name); });
}

bool response::find_header(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const field& f) { return iequals(name_of(f), name); });
}

bool response::body_allowed() const {
  int s = status();
  return !(s >= 100 && s < 200) && s != 204 && s != 304;
}

bool response::find_close() const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const field& f) {
    return iequals(name_of(f), "Connection") && has_token(value_of(f), "close");
  });
}

// Fixes what the head says about the body: the status, the automatic length, the content type and
// the framing. The rest of the head waits for the persistence decision, which may need I/O.
void response::freeze() {
  frozen_ = true;
  if (status_ == 0) status_ = 200;
  const bool allowed = body_allowed();
  bool handler_length = has_header("Content-Length");
  bool finished = step_ != step::handler;
  auto_length_ = finished && allowed && !handler_length && (!is_head_ || written_ > 0);
  if (allowed && buffered_ > 0 && !has_header("Content-Type")) {
    content_type_ = sniff({body_, std::min(buffered_, limits::sniff_window)});
  }
  if (is_head_ || !allowed || handler_length || auto_length_) {
    framing_ = is_head_ || !allowed ? framing::none : framing::length;
  } else if (!http10_) {
    framing_ = framing::chunked;
  } else {
    framing_ = framing::until_close;
  }
}

void response::frame(buffer& out, body_bytes& bytes) const {
  if (bytes.size() == 0 || framing_ == framing::none) return;
  // Room for the whole piece and its framing at once: a large body grown by appends would double
  // its storage twice, copying it each time.
  out.reserve(out.size() + bytes.size() + chunk_framing);
  appender a(out);
  if (framing_ == framing::chunked) {
    a.hex(bytes.size());
    a << "\r\n";
  }
  bytes.each([&](std::string_view piece) { a << piece; });
  if (framing_ == framing::chunked) a << "\r\n";
}

void response::pass_on(body_bytes& bytes) {
  if (!frozen_) freeze();
  passed_.reserve(passed_.size() + bytes.size() + answer_room);
  frame(passed_, bytes);
}

void response::write_pieces(std::span<const std::string_view> pieces) {
  if (status_ == 0 && !frozen_) status_ = 200;
  if (step_ != step::handler || (status_ != 200 && !body_allowed())) return;
  // Nearly every body fits the buffer, and nearly every write is the greeting's two pieces: for
  // them, no loop.
  const std::string_view* p = pieces.data();
  const bool two = pieces.size() == 2;
  std::size_t n = two ? p[0].size() + p[1].size() : 0;
  if (!two)
    for (std::string_view piece : pieces) n += piece.size();
  if (n > limits::body_buffer - buffered_) return write_long(pieces, n);
  char* d = body_ + buffered_;
  if (two) {
    put(put(d, p[0]), p[1]);
  } else {
    for (std::string_view piece : pieces) d = put(d, piece);
  }
  written_ += n;
  buffered_ += n;
}

// A write that does not fit what is left of the buffer: the buffer is filled and passed on,
// framed, and what is left either kept or, once it no longer fits an empty buffer, passed on
// whole. The sniffer sees the start of the body either way.
void response::write_long(std::span<const std::string_view> pieces, std::size_t n) {
  written_ += n;
  body_bytes bytes(pieces, n);
  while (bytes.size() > 0) {
    std::size_t room = limits::body_buffer - buffered_;
    if (bytes.size() <= room) {
      bytes.peek(body_ + buffered_, bytes.size());
      buffered_ += bytes.size();
      return;
    }
    if (buffered_ == 0) {
      // Larger than the buffer and nothing held: straight through.
      if (!frozen_) {
        bytes.peek(body_, limits::body_buffer);
        buffered_ = limits::body_buffer;
        freeze();
        buffered_ = 0;
      }
      pass_on(bytes);
      return;
    }
    bytes.take(body_ + buffered_, room);
    buffered_ = limits::body_buffer;
    std::string_view full(body_, buffered_);
    body_bytes held({&full, 1}, full.size());
    pass_on(held);
    buffered_ = 0;
  }
}

// Persistence, before any unread body is looked at.
void response::decide(bool body_ended) {
  step_ = step::decided;
  if (!frozen_) freeze();
  body_done_ = body_done_ || body_ended || !declared_body_;
  bool known_length = auto_length_ || framing_ == framing::length || is_head_ || !body_allowed();
  if (wants_keep_alive_ && known_length) {
    if (!has_header("Connection")) connection_ = "keep-alive";
  } else if (http10_ || asks_close_) {
    close();
  }
  if (handler_says_close()) close();
  if (expects_continue_ && !body_done_) close();
  if (framing_ == framing::until_close) close();
}

std::uint64_t response::body_to_drop(bool body_ended, std::uint64_t known_remaining) {
  if (step_ == step::handler) step_ = step::finished;  // the handler has returned
  if (step_ == step::finished && discard_limit_ > 0) {
    step_ = step::discarding;
    return discard_limit_ + 1;  // one past the limit tells a body that fits from a longer one
  }
  if (step_ != step::finished && step_ != step::discarding) return 0;
  decide(body_ended);
  if (!declared_body_ || body_done_ || end_ != ending::keep) return 0;
  if (known_remaining >= limits::unread_body) {
    end_ = ending::linger_unread;
    return 0;
  }
  step_ = step::draining;
  return limits::unread_body + 1;
}

void response::dropped(drain_result r) {
  if (r == drain_result::ended) {
    body_done_ = true;
    return;
  }
  bool discarding = step_ == step::discarding;
  close();
  if (r != drain_result::overflow) return;
  if (discarding) {
    end_ = ending::linger;
    // Said by the handler's answer, so it sorts among its headers (unless its head is out).
    set_header("Connection", "close");
  } else {
    end_ = ending::linger_unread;
  }
}

// The Connection slot after Content-Type, as the persistence decision has it, and whether the
// handler's own Connection headers give way to it.
std::string_view response::connection_line(bool& drop_handler_connection) const {
  drop_handler_connection = false;
  if (end_ == ending::linger_unread) {
    drop_handler_connection = true;
    return "close";
  }
  if (end_ == ending::keep) return connection_;
  drop_handler_connection = !handler_says_close();
  if (http10_) return {};  // closing is HTTP/1.0's default: nothing to say
  return drop_handler_connection ? "close" : std::string_view{};
}

// The handler's headers in ascending byte order of name; values of one name keep their order.
template <class Out>
void response::put_fields(Out& a, bool drop_handler_connection) const {
  if (fields_.empty()) return;
  std::array<std::uint32_t, 16> small;
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small.data();
  if (fields_.size() > small.size()) {
    large.resize(fields_.size());
    order = large.data();
  }
  std::size_t count = 0;
  for (std::uint32_t i = 0; i < fields_.size(); ++i) {
    if (drop_handler_connection && iequals(name_of(fields_[i]), "Connection")) continue;
    order[count++] = i;
  }
  // Insertion sort: a handful of headers, stable, and no temporary buffer to allocate.
  for (std::size_t i = 1; i < count; ++i) {
    std::uint32_t v = order[i];
    std::size_t j = i;
    for (; j > 0 && name_of(fields_[v]) < name_of(fields_[order[j - 1]]); --j) order[j] = order[j - 1];
    order[j] = v;
  }
  for (std::size_t i = 0; i < count; ++i) a << "\r\n" << name_of(fields_[order[i]]) << ": " << value_of(fields_[order[i]]);
}

// What the handler's headers add to a head, at most.
std::size_t response::fields_size() const {
  std::size_t n = 0;
  for (const field& f : fields_) n += f.name_len + f.value_len + 4;
  return n;
}

// Each line after the status line starts with the CR LF that ends the one before it, so that the
// literal pieces join: a head of the usual answer is seven copies.
template <class Out>
void response::put_head(Out& a, std::string_view date, std::string_view connection,
                                                     bool drop_handler_connection) const {
  int s = status();
  if (s == 200) {
    // Nearly every answer's: one piece, no digits to work out.
    a << (http10_ ? std::string_view("HTTP/1.0 200 OK") : std::string_view("HTTP/1.1 200 OK"));
  } else {
    a << (http10_ ? std::string_view("HTTP/1.0 ") : std::string_view("HTTP/1.1 "));
    char code[4] = {static_cast<char>('0' + s / 100 % 10), static_cast<char>('0' + s / 10 % 10),
                    static_cast<char>('0' + s % 10), ' '};
    a << std::string_view(code, 4) << reason_phrase(s);
  }
  if (!fields_.empty()) {
    put_fields(a, drop_handler_connection);
    if (!find_header("Date")) a << "\r\nDate: " << date;
  } else {
    a << "\r\nDate: " << date;
  }
  if (auto_length_) {
    a << "\r\nContent-Length: ";
    a.decimal(written_);
  }
  if (!content_type_.empty()) a << "\r\nContent-Type: " << content_type_;
  if (!connection.empty()) a << "\r\nConnection: " << connection;
  if (framing_ == framing::chunked) a << "\r\nTransfer-Encoding: chunked";
  a << "\r\n\r\n";
}

// The answer nearly every request gets: 200 over HTTP/1.1 with its length, its sniffed type and
// its body (not HEAD's), no header of the handler's and nothing to say about the connection (over
// HTTP/1.1, without headers of the handler's, connection_line() is empty only then).
bool response::usual_answer() const {
  return status_ == 200 && !http10_ && auto_length_ && framing_ == framing::length && fields_.empty() &&
         passed_.empty() && end_ == ending::keep && connection_.empty();
}

ending response::emit(buffer& out, std::string_view date) {
  if (step_ != step::decided && step_ != step::draining) decide(false);
  assert(date.size() == imf_date_size);
  if (usual_answer()) {
    // put_head() without the branches this answer does not take, in a function small enough to
    // save few registers: nearly every request gets it.
    char buf[short_head + limits::body_buffer];
    unchecked a(buf);
    a << "HTTP/1.1 200 OK\r\nDate: " << std::string_view(date.data(), imf_date_size) << "\r\nContent-Length: ";
    a.decimal(written_);
    if (!content_type_.empty()) a << "\r\nContent-Type: " << content_type_;
    a << "\r\n\r\n" << std::string_view(body_, buffered_);
    out.append(buf, static_cast<std::size_t>(a.end() - buf));
  } else {
    emit_other(out, {date.data(), imf_date_size});
  }
  trim(limits::output_buffer);
  return end_;
}

void response::emit_other(buffer& out, std::string_view date) {
  bool drop_handler_connection;
  std::string_view connection = connection_line(drop_handler_connection);
  if (passed_.empty() && framing_ != framing::chunked) {
    // Head and body in one piece, built on the stack when they fit.
    std::string_view body = framing_ != framing::none ? std::string_view(body_, buffered_) : std::string_view{};
    if (fields_size() + body.size() <= limits::body_buffer) {
      char buf[short_head + limits::body_buffer];
      unchecked a(buf);
      put_head(a, date, connection, drop_handler_connection);
      a << body;
      out.append(buf, static_cast<std::size_t>(a.end() - buf));
    } else {
      appender a(out);
      put_head(a, date, connection, drop_handler_connection);
      a << body;
    }
    return;
  }
  // What was passed on, already framed, then what the buffer still holds.
  std::size_t head_at = out.size();
  {
    appender a(out);
    put_head(a, date, connection, drop_handler_connection);
  }
  if (head_at == 0 && passed_.size() > limits::output_buffer) {
    // A large body alone: its head moves in front of it, in the storage that holds it, rather
    // than the body being copied after the head.
    passed_.insert(0, out);
    out.swap(passed_);
    passed_.clear();
  } else {
    out.reserve(out.size() + passed_.size() + buffered_ + 2 * chunk_framing);
    out.append(passed_);
  }
  std::string_view rest(body_, buffered_);
  body_bytes tail({&rest, 1}, rest.size());
  frame(out, tail);
  if (framing_ == framing::chunked) out.append("0\r\n\r\n");
}

}  // namespace http
