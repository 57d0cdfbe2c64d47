// Request body decoding. Pure state machines over byte spans: the connection task feeds them what
// it has read and asks for more when they run dry.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "server/core/limits.hpp"

namespace http {

enum class body_status : std::uint8_t {
  more,   // every input byte was consumed and the body has not ended
  data,   // `out` holds body bytes (at most `max`); call again
  done,   // the body has ended; input past its end is left unconsumed
  error,  // malformed coding: the connection cannot be reused
};

// chunked-body = *chunk last-chunk trailer-part CRLF        (RFC 7230 4.1)
// chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
// Chunk extensions are skipped, trailer fields read and dropped. A line that does not end with
// CR LF, a size line or trailer section past its bound, a size that overflows 63 bits, or any
// other syntax error is an error.
class chunked_decoder {
 public:
  // Consumes from the front of `in`. On `data`, `out` views the body bytes within `in`'s old span.
  // With max == 0 the framing before the next data is still consumed, and `data` comes back empty.
  body_status next(std::string_view& in, std::string_view& out, std::uint64_t max);

  bool ended() const;


 private:
  enum class state : std::uint8_t {
    size,           // chunk-size digits
    size_ws,        // BWS after the digits
    ext,            // chunk extensions, skipped to the line end
    size_lf,        // CR seen on the size line
    data,           // chunk-data
    data_end,       // the CR after the data
    data_lf,        // CR seen after the data
    trailer,        // at the start of a trailer line, or of the final empty line
    trailer_name,   // field-name of a trailer line
    trailer_value,  // the rest of a trailer line
    trailer_lf,     // CR seen on a trailer line
    end_lf,         // CR seen on the final empty line
    done,
    error,
  };
  bool take(unsigned char c);
  bool cr(unsigned char c, state next);  // the CR that starts a line end
  bool lf(unsigned char c, state next);  // the LF after it
  void size_line_done();

  state st_ = state::size;
  std::uint64_t remaining_ = 0;  // the size being read, then the bytes left of the chunk's data
  std::uint32_t digits_ = 0;     // significant hex digits of the current size
  std::uint32_t line_bytes_ = 0; // bytes of the current size line, for its bound
  std::uint32_t trailer_bytes_ = 0;
  bool sized_ = false;           // the size line has at least one digit
};

// Declared-length bodies need only a count of what is left.
class length_decoder {
 public:
  explicit length_decoder(std::uint64_t n) : remaining_(n) {}
  // As chunked_decoder::next.
  body_status next(std::string_view& in, std::string_view& out, std::uint64_t max);
  std::uint64_t remaining() const { return remaining_; }

 private:
  std::uint64_t remaining_;
};

// The body of the request being answered, as the connection reads it.
struct body_reader {
  std::variant<std::monostate, length_decoder, chunked_decoder> dec;
  bool ended = true;

  // none, a declared length, or chunked coding.
  void reset(bool chunked, std::uint64_t length) {
    ended = !chunked && length == 0;
    if (chunked) {
      dec.emplace<chunked_decoder>();
    } else if (length > 0) {
      dec.emplace<length_decoder>(length);
    } else {
      dec.emplace<std::monostate>();
    }
  }
  // The unread length, when the declaration tells it.
  std::uint64_t known_remaining() const {
    if (auto* l = std::get_if<length_decoder>(&dec)) return l->remaining();
    return 0;
  }
  body_status next(std::string_view& in, std::string_view& out, std::uint64_t max) {
    if (auto* l = std::get_if<length_decoder>(&dec)) return l->next(in, out, max);
    if (auto* c = std::get_if<chunked_decoder>(&dec)) return c->next(in, out, max);
    return body_status::done;
  }
};

}  // namespace http
