/*
 * Builds one HTTP/1.x answer in memory. Handler calls gather header text in an arena and body
 * bytes in a fixed buffer; when that buffer overflows, its content is framed and moved to a
 * growing string. The first overflow, or else decide(), freezes the status, headers and framing,
 * and later steps rely on that choice. The order of calls matters: reset(), the handler's calls,
 * finish_handler() and any pre_discard_result(), then decide(), any unread_body_result(), and last
 * emit(), which settles the Connection header and writes head and body.
 */
#include "server/response_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "server/sniff.hpp"

namespace http {

namespace {

// ASCII only and independent of the locale; bytes outside A-Z pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Collects the small pieces of a head on the stack and hands them to the output buffer in one
// append: a head is a dozen pieces, and each std::string append costs a call and a check.
class appender {
 public:
  explicit appender(std::string& out) : out_(out) {}
  // Pieces reach out_ no later than here. Code that appends to the same string directly while an
  // appender is alive must call flush() first, or the bytes change order.
  ~appender() { flush(); }
  appender(const appender&) = delete;

  // Inlined, so that the copies of literal pieces compile to a few moves.
  [[gnu::always_inline]] appender& operator<<(std::string_view s) {
    // n_ never exceeds the buffer size, so the subtraction cannot wrap. With 1000 bytes held, a
    // 30-byte piece finds room for 24, so the buffer is flushed and the piece lands at offset 0.
    if (s.size() > sizeof buf_ - n_) {
      flush();
      // A piece larger than the whole buffer bypasses it; the flush just before keeps the order.
      if (s.size() > sizeof buf_) {
        out_.append(s);
        return *this;
      }
    }
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
    return *this;
  }
  [[gnu::always_inline]] void line(std::string_view name, std::string_view value) { *this << name << ": " << value << "\r\n"; }
  void decimal(std::uint64_t v) {
    // The largest 64-bit value has 20 decimal digits, and to_chars writes no terminator.
    char digits[20];
    *this << std::string_view(digits, std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
  }
  void hex(std::uint64_t v) {  // lower-case
    char digits[16];
    *this << std::string_view(digits, std::to_chars(digits, digits + sizeof digits, v, 16).ptr - digits);
  }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[1024];
};

}  // namespace

// Appends to out without clearing it, which lets append_field() build names in place in the arena.
// "x-REQUEST-id" becomes "X-Request-Id"; the length never changes.
void canonical_name(std::string_view name, std::string& out) {
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
    upper = c == '-';
  }
}

// Compares whole list items after trimming blanks: "foo, Close" carries "close", but "closed" does
// not.
bool has_token(std::string_view value, std::string_view t) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, t)) return true;
    // No comma means this was the last item. Going on would compute npos + 1, which wraps to 0,
    // and the loop would never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// An unlisted code gives an empty phrase; the status line then ends in the space after the code.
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

void response_writer::reset(const request& r) {
  is_head_ = r.method == "HEAD";
  http10_ = r.major == 1 && r.minor == 0;
  // The defaults are opposite: HTTP/1.0 closes unless keep-alive was asked for, later versions
  // persist unless close was.
  asks_close_ = http10_ ? (r.conn_close || !r.conn_keep_alive) : r.conn_close;
  wants_keep_alive_ = http10_ && r.conn_keep_alive;
  declared_body_ = r.body != body_kind::none;
  expects_continue_ = r.expect_continue;

  status_ = 0;
  fields_.clear();
  arena_.clear();
  buffered_ = 0;
  written_ = 0;
  passed_.clear();
  discard_limit_ = 0;
  frozen_ = finished_ = body_done_ = false;
  close_ = linger_ = too_big_ = false;
  framing_ = framing::none;
  content_type_ = {};
  content_length_ = 0;
  auto_length_ = false;
  connection_ = {};
}

// Swapping with an empty string releases the memory, which clear() would not. The contents go too,
// so call this after emit(): the records in fields_ would otherwise point at text that is gone.
void response_writer::trim(std::size_t keep) {
  if (passed_.capacity() > keep) std::string().swap(passed_);
  if (arena_.capacity() > keep) std::string().swap(arena_);
}

void response_writer::set_status(int code) {
  if (status_ == 0 && !frozen_) status_ = code;
}

// Stores offsets, not pointers, because the arena may move as it grows. In an empty arena,
// "content-type" with "text/html" gives name offset 0, length 12, and value offset 12, length 9.
void response_writer::append_field(std::string_view name, std::string_view value) {
  field f;
  f.name_off = static_cast<std::uint32_t>(arena_.size());
  canonical_name(name, arena_);
  f.name_len = static_cast<std::uint32_t>(arena_.size() - f.name_off);
  f.value_off = static_cast<std::uint32_t>(arena_.size());
  arena_.append(value);
  f.value_len = static_cast<std::uint32_t>(value.size());
  fields_.push_back(f);
}

void response_writer::set_header(std::string_view name, std::string_view value) {
  if (frozen_) return;
  del_header(name);
  append_field(name, value);
}

void response_writer::add_header(std::string_view name, std::string_view value) {
  if (frozen_) return;
  append_field(name, value);
}

void response_writer::del_header(std::string_view name) {
  if (frozen_) return;
  // Removes the records but leaves their text in the arena until reset(), so the offsets of the
  // other fields stay valid.
  std::erase_if(fields_, [&](const field& f) { return iequals(name_of(f), name); });
}

// The view points into the arena, so adding or setting a header may invalidate it. An empty result
// can also be a header with an empty value; has_header() tells the two apart.
std::string_view response_writer::header(std::string_view name) const {
  for (const field& f : fields_) {
    if (iequals(name_of(f), name)) return value_of(f);
  }
  return {};
}

bool response_writer::has_header(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const field& f) { return iequals(name_of(f), name); });
}

bool response_writer::body_allowed() const {
  int s = status();
  return !(s >= 100 && s < 200) && s != 204 && s != 304;
}

// Looks at all Connection fields, since add_header() can leave several and header() sees just the
// first.
bool response_writer::handler_connection_has_close() const {
  for (const field& f : fields_) {
    if (iequals(name_of(f), "Connection") && has_token(value_of(f), "close")) return true;
  }
  return false;
}

// Fixes what the head says about the body: the status, the automatic length, the content type and
// the framing. The rest of the head waits for the persistence decision, which may need I/O.
void response_writer::freeze() {
  frozen_ = true;
  if (status_ == 0) status_ = 200;
  bool handler_length = has_header("Content-Length");
  // The total is known only if the handler finished before anything was passed on. A HEAD handler
  // that wrote nothing says nothing about the length a GET would have, so no length is claimed.
  if (finished_ && body_allowed() && !handler_length && (!is_head_ || written_ > 0)) {
    auto_length_ = true;
    content_length_ = written_;
  }
  if (body_allowed() && !has_header("Content-Type") && buffered_ > 0) {
    content_type_ = sniff({body_, std::min<std::size_t>(buffered_, 512)});
  }
  // Chunked and until_close remain for a body that outgrew the buffer with no length from the
  // handler. HTTP/1.0 has no chunked coding, so there the close marks the end.
  if (is_head_ || !body_allowed() || handler_length || auto_length_) {
    framing_ = is_head_ || !body_allowed() ? framing::none : framing::length;
  } else if (!http10_) {
    framing_ = framing::chunked;
  } else {
    framing_ = framing::until_close;
  }
}

void response_writer::frame(std::string& out, std::string_view bytes) const {
  // An empty chunk must not be written: its size line "0" would end the chunked body early.
  if (bytes.empty() || framing_ == framing::none) return;
  appender a(out);
  if (framing_ == framing::chunked) {
    // A full buffer of 2048 bytes gets the size line "800".
    a.hex(bytes.size());
    a << "\r\n" << bytes << "\r\n";
  } else {
    a << bytes;
  }
}

void response_writer::pass_on(std::string_view bytes) {
  // frame() depends on framing_, which freeze() chooses.
  if (!frozen_) freeze();
  frame(passed_, bytes);
}

void response_writer::write(std::string_view bytes) {
  if (status_ == 0 && !frozen_) status_ = 200;
  // HEAD bodies are still counted and buffered, for the length and the content type; frame() and
  // emit() leave them out.
  if (finished_ || !body_allowed()) return;
  written_ += bytes.size();
  while (!bytes.empty()) {
    std::size_t room = body_buffer_size - buffered_;
    // An exact fit stays in the buffer: 2048 bytes in all can still get an automatic length, while
    // 2049 force the framing to be chosen early.
    if (bytes.size() <= room) {
      std::memcpy(body_ + buffered_, bytes.data(), bytes.size());
      buffered_ += bytes.size();
      return;
    }
    if (buffered_ == 0) {
      // Larger than the buffer and nothing held: straight through. The sniffer still wants to
      // see the start of the body, which the buffer keeps for it.
      if (!frozen_) {
        std::memcpy(body_, bytes.data(), body_buffer_size);
        buffered_ = body_buffer_size;
        freeze();
        // These bytes are still in the caller's view and go out from there; leaving them counted
        // would send them twice.
        buffered_ = 0;
      }
      pass_on(bytes);
      return;
    }
    // Tops up the buffer and passes it on full. With 100 bytes held, a write of 3000 adds 1948
    // here and the remaining 1052 go round the loop into the emptied buffer.
    std::memcpy(body_ + buffered_, bytes.data(), room);
    buffered_ = body_buffer_size;
    bytes.remove_prefix(room);
    pass_on({body_, buffered_});
    buffered_ = 0;
  }
}

void response_writer::finish_handler() {
  // Must precede decide(), whose freeze() gives an automatic length only to a finished answer.
  finished_ = true;
  if (status_ == 0) status_ = 200;
}

void response_writer::pre_discard_result(drain_result r) {
  if (r == drain_result::ended) {
    body_done_ = true;
    return;
  }
  close_ = true;
  if (r == drain_result::overflow) {
    linger_ = true;
    // Said by the handler's answer, so it sorts among its headers (unless its head is out).
    set_header("Connection", "close");
  }
}

void response_writer::decide(bool body_done) {
  if (!frozen_) freeze();
  body_done_ = body_done_ || body_done || !declared_body_;
  bool known_length = auto_length_ || framing_ == framing::length || is_head_ || !body_allowed();
  // HTTP/1.0 can persist only if the client can find the end of the answer without a close. An
  // unknown length falls through to the next branch and closes.
  if (wants_keep_alive_ && known_length) {
    if (!has_header("Connection")) connection_ = "keep-alive";
  } else if (http10_ || asks_close_) {
    close_ = true;
  }
  if (handler_connection_has_close()) close_ = true;
  // A client that awaits 100 Continue may or may not send its body, so the next bytes could be
  // body or a new request. Closing avoids having to guess, and makes wants_drain() false.
  if (expects_continue_ && !body_done_) close_ = true;
  if (framing_ == framing::until_close) close_ = true;
}

void response_writer::unread_body_result(drain_result r) {
  if (r == drain_result::ended) {
    body_done_ = true;
    return;
  }
  close_ = true;
  if (r == drain_result::overflow) {
    // The headers are frozen by now and set_header() would do nothing, so this flag has emit()
    // replace the Connection header instead.
    too_big_ = true;
    linger_ = true;
  }
}

void response_writer::emit(std::string& out, std::string_view date) {
  // Connection: the persistence decision, as the head reports it.
  bool drop_handler_connection = false;
  if (too_big_) {
    drop_handler_connection = true;
    connection_ = "close";
  } else if (close_) {
    if (!http10_) {
      if (!handler_connection_has_close()) {
        drop_handler_connection = true;
        connection_ = "close";
      }
    } else {
      // Withdraws a "keep-alive" that decide() may have chosen before the connection was marked to
      // close; HTTP/1.0 closes by default and needs no header for it.
      connection_ = {};
      if (!handler_connection_has_close()) drop_handler_connection = true;
    }
  }

  appender a(out);
  a << (http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
  int s = status();
  // Always three digits, the last three of the code, then the space before the phrase.
  char code[4] = {static_cast<char>('0' + s / 100 % 10), static_cast<char>('0' + s / 10 % 10),
                  static_cast<char>('0' + s % 10), ' '};
  a << std::string_view(code, 4) << reason_phrase(s) << "\r\n";

  // The handler's headers in ascending byte order of name; values of one name keep their order.
  std::array<std::uint32_t, 16> small;
  // Stays empty, and so allocates nothing, for up to 16 headers.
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
    // The strict comparison keeps equal names in place: Set-Cookie, Content-Type, Set-Cookie, at
    // indexes 0, 1, 2, come out as 1, 0, 2.
    for (; j > 0 && name_of(fields_[v]) < name_of(fields_[order[j - 1]]); --j) order[j] = order[j - 1];
    order[j] = v;
  }
  for (std::size_t i = 0; i < count; ++i) a.line(name_of(fields_[order[i]]), value_of(fields_[order[i]]));

  if (!has_header("Date")) a.line("Date", date);
  if (auto_length_) {
    a << "Content-Length: ";
    a.decimal(content_length_);
    a << "\r\n";
  }
  if (!content_type_.empty()) a.line("Content-Type", content_type_);
  if (!connection_.empty()) a.line("Connection", connection_);
  if (framing_ == framing::chunked) a << "Transfer-Encoding: chunked\r\n";
  a << "\r\n";

  // Body: what was passed on already framed, then what the buffer still holds.
  if (passed_.empty() && framing_ != framing::chunked) {
    // For HEAD the buffer may hold bytes here, which must not be sent.
    if (framing_ != framing::none) a << std::string_view(body_, buffered_);
    return;
  }
  // The lines below write to out directly; without this flush the end of the head would land after
  // the body.
  a.flush();
  out.append(passed_);
  // The rest of the buffer becomes the last chunk, or nothing if empty. In HTTP/1.1, 100 bytes and
  // then 3000 go out as chunks "800" and "41c", followed by the closing "0".
  frame(out, {body_, buffered_});
  if (framing_ == framing::chunked) out.append("0\r\n\r\n");
}

}  // namespace http
