// The per-request object through which a handler answers: status, headers, body bytes.
//
// Handlers run to completion without I/O; the writer keeps what they produce (the 2048-byte body
// buffer, and any bytes passed on beyond it, already framed) and the connection task completes
// the answer afterwards: it reads and drops request bodies where the rules ask for it, then has
// the writer emit head and body into the connection's output buffer. The bytes on the wire are
// those of a writer that streams, because nothing reaches the socket before the head is final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.hpp"

namespace http {

// What reading and dropping (part of) a request body came to.
enum class drain_result : std::uint8_t {
  ended,    // the body ended within the limit
  overflow, // the limit was reached before the body ended
  failed,   // the peer went away or the chunked coding was malformed
};

class response_writer {
 public:
  static constexpr std::size_t body_buffer_size = 2048;
  // Unread request bodies at least this long are not read at all, and longer ones not past it + 1.
  static constexpr std::uint64_t max_drain = 256 * 1024;

  // Starts a new response to r. Keeps its storage, so a warm connection allocates nothing.
  void reset(const request& r);

  // --- for handlers -------------------------------------------------------------------------

  // The first call wins; later ones, and any after the head is written, have no effect.
  void set_status(int code);
  // Header names are held in canonical form ("Content-Type"); changes after the head is written
  // have no effect.
  void set_header(std::string_view name, std::string_view value);
  void add_header(std::string_view name, std::string_view value);
  void del_header(std::string_view name);
  std::string_view header(std::string_view name) const;  // first value, empty when absent
  bool has_header(std::string_view name) const;

  // Body bytes. The first write without a status sets 200.
  void write(std::string_view bytes);

  // Asks for up to `limit` bytes of the request body to be read and dropped before the head goes
  // out. If the body runs past the limit the connection closes after this answer (with the
  // closing pause), and the answer carries "Connection: close".
  void discard_body(std::uint64_t limit) { discard_limit_ = limit; }

  // --- for the connection task --------------------------------------------------------------

  // The handler has returned.
  void finish_handler();

  // A requested discard_body(), as a limit on body bytes to read (limit + 1), or 0 for none.
  std::uint64_t pre_discard() const { return discard_limit_ ? discard_limit_ + 1 : 0; }
  void pre_discard_result(drain_result r);

  // Decides persistence before the unread body is looked at (the connection may already be
  // marked to close). body_done: the request body has been read to its end (or there is none).
  void decide(bool body_done);
  // Whether the unread body must be drained now, with the result reported to drain_result().
  bool wants_drain() const { return declared_body_ && !body_done_ && !close_; }
  void unread_body_result(drain_result r);

  // Emits head, body and framing into out. date is the IMF-fixdate to send.
  void emit(std::string& out, std::string_view date);

  bool keep_alive() const { return !close_; }
  // Whether the close must use the closing procedure (a body too big to read).
  bool linger() const { return linger_; }

  int status() const { return status_ ? status_ : 200; }

  // Gives back storage that a rare large answer grew, past `keep` bytes.
  void trim(std::size_t keep);

 private:
  struct field {
    std::uint32_t name_off, name_len, value_off, value_len;
  };
  enum class framing : std::uint8_t { none, length, chunked, until_close };

  std::string_view name_of(const field& f) const { return {arena_.data() + f.name_off, f.name_len}; }
  std::string_view value_of(const field& f) const { return {arena_.data() + f.value_off, f.value_len}; }
  void append_field(std::string_view name, std::string_view value);
  bool body_allowed() const;
  void freeze();
  void pass_on(std::string_view bytes);
  void frame(std::string& out, std::string_view bytes) const;
  bool handler_connection_has_close() const;

  // request facts
  bool is_head_ = false;
  bool http10_ = false;        // status line and persistence of HTTP/1.0
  bool asks_close_ = false;
  bool wants_keep_alive_ = false;  // HTTP/1.0 with the token keep-alive
  bool declared_body_ = false;
  bool expects_continue_ = false;

  int status_ = 0;
  std::vector<field> fields_;
  std::string arena_;  // header names and values
  char body_[body_buffer_size];
  std::size_t buffered_ = 0;
  std::uint64_t written_ = 0;  // every body byte the handler wrote
  std::string passed_;         // bytes passed on before finish, framed; dropped for HEAD

  std::uint64_t discard_limit_ = 0;
  bool frozen_ = false;        // the head's content is fixed (first pass-on, or finish)
  bool finished_ = false;
  bool body_done_ = false;
  bool close_ = false;
  bool linger_ = false;
  bool too_big_ = false;
  framing framing_ = framing::none;
  std::string_view content_type_;  // sniffed, or empty
  std::uint64_t content_length_ = 0;
  bool auto_length_ = false;
  std::string_view connection_;    // value for the Connection slot after Content-Type, or empty
};

// The standard reason phrase for a status code ("OK", "Moved Permanently", ...).
std::string_view reason_phrase(int code);

// "content-type" -> "Content-Type".
void canonical_name(std::string_view name, std::string& out);

// Whether a comma-separated header value carries token t, case-insensitively.
bool has_token(std::string_view value, std::string_view t);

}  // namespace http
