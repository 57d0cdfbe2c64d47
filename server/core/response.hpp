// The answer to one request, as the connection holds it: what the handler builds through
// response_writer (status, headers, up to 2048 bytes of body, and what it passes on beyond them,
// already framed), and the framing, persistence and head the connection asks for once the
// handler has returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/blocks.hpp"
#include "server/core/limits.hpp"
#include "server/http/request.hpp"
#include "server/http/response_writer.hpp"

namespace http {

// What reading and dropping (part of) a request body came to.
enum class drain_result : std::uint8_t {
  ended,    // the body ended within the limit
  overflow, // the limit was reached before the body ended
  failed,   // the peer went away or the chunked coding was malformed
};

// How a connection ends its exchange, as the answer decided it.
enum class ending : std::uint8_t {
  keep,           // persist: read the next request
  close,          // close once the answer is out
  linger,         // close with the closing procedure: a body the handler asked to drop ran long
  linger_unread,  // the same, for an unread body too long to read
};
inline bool lingers(ending e) { return e >= ending::linger; }

class response final : public response_writer {
 public:
  // --- the connection's side, in this order -------------------------------------------------

  // Starts the answer to r, keeping storage so that a warm connection allocates nothing. False
  // when it is answered already (an expectation this server cannot meet): no handler runs.
  bool begin(const request& r);
  // Whether the first read of the body owes the peer "100 Continue".
  bool owes_continue() const { return owes_continue_; }
  // Once the handler has returned: how many request body bytes to read and drop before the head
  // can go out (0: none), asked again after each dropped() until it says 0. First what the
  // handler asked to discard, then the unread rest of the body when the connection is to persist.
  std::uint64_t body_to_drop(bool body_ended, std::uint64_t known_remaining);
  void dropped(drain_result r);
  // Head, body and framing into out, with date as the Date; how the exchange ends. Storage that
  // a rare large answer grew goes back past the output buffer's size.
  ending emit(buffer& out, std::string_view date);
  // Gives back storage past `keep` bytes.
  void trim(std::size_t keep) {
    if (passed_.capacity() > keep || arena_.capacity() > keep) give_back(keep);  // asked after every answer
  }

  // --- the handler's side -------------------------------------------------------------------

  void set_status(int code) override {
    if (status_ == 0 && !frozen_) status_ = code;
  }
  int status() const override { return status_ ? status_ : 200; }
  void set_header(std::string_view name, std::string_view value) override;
  void add_header(std::string_view name, std::string_view value) override;
  void del_header(std::string_view name) override;
  bool has_header(std::string_view name) const override { return !fields_.empty() && find_header(name); }
  void write(std::string_view bytes) override { write_pieces({&bytes, 1}); }
  void write(std::initializer_list<std::string_view> pieces) override { write_pieces({pieces.begin(), pieces.size()}); }
  void discard_body(std::uint64_t limit) override { discard_limit_ = limit; }

 private:
  struct field {
    std::uint32_t name_off, name_len, value_off, value_len;
  };
  enum class framing : std::uint8_t { none, length, chunked, until_close };
  // Where the exchange stands toward the connection.
  enum class step : std::uint8_t { handler, finished, discarding, decided, draining };
  class body_bytes;  // the bytes of one write, consumed from the front

  std::string_view name_of(const field& f) const { return {arena_.data() + f.name_off, f.name_len}; }
  std::string_view value_of(const field& f) const { return {arena_.data() + f.value_off, f.value_len}; }
  void append_field(std::string_view name, std::string_view value);
  bool find_header(std::string_view name) const;
  void give_back(std::size_t keep);
  bool body_allowed() const;
  // Asked of every answer; the usual one has no header of the handler's.
  bool handler_says_close() const { return !fields_.empty() && find_close(); }
  bool find_close() const;
  void write_pieces(std::span<const std::string_view> pieces);
  void write_long(std::span<const std::string_view> pieces, std::size_t n);
  void pass_on(body_bytes& bytes);
  void frame(buffer& out, body_bytes& bytes) const;
  void freeze();
  void decide(bool body_ended);
  void close() {
    if (end_ == ending::keep) end_ = ending::close;
  }
  std::string_view connection_line(bool& drop_handler_connection) const;
  template <class Out>
  void put_fields(Out& a, bool drop_handler_connection) const;
  std::size_t fields_size() const;
  bool usual_answer() const;
  void emit_other(buffer& out, std::string_view date);
  template <class Out>
  void put_head(Out& a, std::string_view date, std::string_view connection, bool drop_handler_connection) const;

  // request facts
  bool is_head_ = false;
  bool http10_ = false;            // status line and persistence of HTTP/1.0
  bool asks_close_ = false;
  bool wants_keep_alive_ = false;  // HTTP/1.0 with the token keep-alive
  bool declared_body_ = false;
  bool expects_continue_ = false;
  bool owes_continue_ = false;

  // what the handler built
  int status_ = 0;
  std::vector<field> fields_;
  std::string arena_;  // header names and values
  char body_[limits::body_buffer];
  std::size_t buffered_ = 0;
  std::uint64_t written_ = 0;  // every body byte the handler wrote
  buffer passed_;              // bytes passed on before the handler returned, framed; none for HEAD
  std::uint64_t discard_limit_ = 0;

  // decisions
  step step_ = step::handler;
  bool frozen_ = false;       // the head's content is fixed (first pass-on, or the handler's return)
  bool body_done_ = false;
  ending end_ = ending::keep;
  framing framing_ = framing::none;
  bool auto_length_ = false;       // Content-Length: written_
  std::string_view content_type_;  // sniffed, or empty
  std::string_view connection_;    // value for the Connection slot after Content-Type, or empty
};

// The standard reason phrase for a status code ("OK", "Moved Permanently", ...).
std::string_view reason_phrase(int code);

}  // namespace http
