// Request body decoding. Pure state machines over byte spans: the connection task feeds them what
// it has read and asks for more when they run dry.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

enum class body_status : std::uint8_t {
  more,   // every input byte was consumed and the body has not ended
  data,   // `out` holds body bytes (at most `max`); call again
  done,   // the body has ended; input past its end is left unconsumed
  error,  // malformed coding: the connection cannot be reused
};

// chunked-body = *chunk last-chunk trailer-part CRLF        (RFC 7230 4.1)
// chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
// Chunk extensions are skipped, trailer fields read and dropped. A size line or trailer section
// past its bound, a size that overflows 63 bits, or any other syntax error is an error.
class chunked_decoder {
 public:
  // Consumes from the front of `in`. On `data`, `out` views the body bytes within `in`'s old span.
  body_status next(std::string_view& in, std::string_view& out, std::uint64_t max);

  bool ended() const;

 private:
  enum class state : std::uint8_t { size, ext, size_lf, data, data_cr, data_lf, trailer, trailer_lf, done, error };
  state st_ = state::size;
  std::uint64_t remaining_ = 0;  // bytes left in the current chunk's data
  std::uint32_t digits_ = 0;     // hex digits of the current size
  std::uint32_t line_bytes_ = 0; // bytes of the current size or trailer line, for its bound
  std::uint32_t trailer_bytes_ = 0;
  bool trailer_line_empty_ = true;
};

// Declared-length bodies need only a count of what is left.
class length_decoder {
 public:
  explicit length_decoder(std::uint64_t n) : remaining_(n) {}
  body_status next(std::string_view& in, std::string_view& out, std::uint64_t max);
  std::uint64_t remaining() const { return remaining_; }

 private:
  std::uint64_t remaining_;
};

}  // namespace http
