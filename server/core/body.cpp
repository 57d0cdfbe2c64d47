#include "server/core/body.hpp"

#include <algorithm>
#include <array>

#include "server/core/rfc7230.hpp"

namespace http {

using namespace rfc7230;

bool chunked_decoder::ended() const { return st_ == state::done; }

// Every line of the chunked coding ends with CR LF. Heads may end a line with a bare LF, but a
// body framed that way is read differently by a peer that does not (a proxy in front), which
// then sees one message where this server sees two: a bare LF or CR here breaks the coding.
bool chunked_decoder::cr(unsigned char c, state next) {
  if (c != '\r') return false;
  st_ = next;
  return true;
}

bool chunked_decoder::lf(unsigned char c, state next) {
  if (c != '\n') return false;
  st_ = next;
  return true;
}

// Clears the counters for the next size line but leaves remaining_, which now counts down the
// data. A size of 0 is the last chunk, so the trailer follows.
void chunked_decoder::size_line_done() {
  line_bytes_ = 0;
  digits_ = 0;
  sized_ = false;
  st_ = remaining_ > 0 ? state::data : state::trailer;
}

// chunk-size = 1*HEXDIG
// chunk-ext  = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )   (RFC 9112 7.1.1)
// last-chunk = 1*("0") [ chunk-ext ] CRLF
// trailer-part = *( header-field CRLF )
// One framing byte; false when it breaks the coding or a bound.
bool chunked_decoder::take(unsigned char c) {
  bool size_line = st_ == state::size || st_ == state::size_ws || st_ == state::ext;
  if (size_line && c != '\r' && ++line_bytes_ > limits::chunk_size_line) return false;
  bool trailer = st_ >= state::trailer && st_ <= state::end_lf;
  if (trailer && ++trailer_bytes_ > limits::chunk_trailer) return false;
  switch (st_) {
    case state::size:
      if (hexdig[c]) {
        if (remaining_ != 0 || c != '0') {  // leading zeros are not significant
          if (++digits_ > 16) return false;
          remaining_ = remaining_ << 4 | hexval(c);
          if (remaining_ > max_length) return false;
        }
        sized_ = true;
        return true;
      }
      if (!sized_) return false;
      [[fallthrough]];
    case state::size_ws:
      if (c == ' ' || c == '\t') st_ = state::size_ws;
      else if (c == ';') st_ = state::ext;
      else return cr(c, state::size_lf);
      return true;
    case state::ext:
      return cr(c, state::size_lf) || value_byte[c];
    case state::size_lf:
      if (c != '\n') return false;
      size_line_done();
      return true;
    case state::data_end:
      return cr(c, state::data_lf);
    case state::data_lf:
      return lf(c, state::size);
    case state::trailer:
      if (cr(c, state::end_lf)) return true;
      if (!tchar[c]) return false;  // obs-fold, an empty name or a stray byte
      st_ = state::trailer_name;
      return true;
    case state::trailer_name:
      if (c == ':') st_ = state::trailer_value;
      else if (!tchar[c]) return false;
      return true;
    case state::trailer_value:
      return cr(c, state::trailer_lf) || value_byte[c];
    case state::trailer_lf:
      return lf(c, state::trailer);
    case state::end_lf:
      return lf(c, state::done);
    default:  // data, done and error never reach here
      return false;
  }
}

// Framing bytes are taken one at a time; chunk data is handed out as a view, never copied.
body_status chunked_decoder::next(std::string_view& in, std::string_view& out, std::uint64_t max) {
  out = {};
  std::size_t i = 0;
  for (;;) {
    // The final states are tested along with empty input, so a finished or failed decoder gives
    // the same answer on every later call and consumes nothing more.
    if (st_ == state::done || st_ == state::error || i == in.size()) {
      in.remove_prefix(i);
      return st_ == state::done ? body_status::done
             : st_ == state::error ? body_status::error
                                   : body_status::more;
    }
    if (st_ == state::data) {
      // The minimum never exceeds the unread input, so the cast cannot truncate even a 63-bit
      // chunk size.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size() - i, max}));
      out = in.substr(i, n);
      in.remove_prefix(i + n);
      remaining_ -= n;
      if (remaining_ == 0) st_ = state::data_end;
      return body_status::data;
    }
    if (!take(static_cast<unsigned char>(in[i++]))) st_ = state::error;
  }
}

body_status length_decoder::next(std::string_view& in, std::string_view& out, std::uint64_t max) {
  out = {};
  if (remaining_ == 0) return body_status::done;
  if (in.empty()) return body_status::more;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size(), max}));
  out = in.substr(0, n);
  in.remove_prefix(n);
  remaining_ -= n;
  return body_status::data;
}

}  // namespace http
