/*
 * Turns the raw bytes of a request body into views of its data, for chunked bodies and for bodies
 * of known length. Each call to next() trims what it consumed from the front of `in` and keeps its
 * position in members, so a body may be split between reads at any byte. In the chunked coding a
 * size line leads to data, a line end and the next size line, until a size of zero leads to the
 * trailer and the end. An error is final: later calls report it again.
 */
#include "server/body.hpp"

#include <algorithm>
#include <array>

#include "server/chars.hpp"

namespace http {

namespace {

using chars::make_table;
using chars::table;

// HEXDIG = DIGIT / "A"-"F" / "a"-"f"                                        (RFC 5234 B.1)
constexpr table hexdig = make_table([](unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
});

// tchar, for trailer field names                                          (RFC 7230 3.2.6)
constexpr table tchar = make_table([](unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
});

// Bytes allowed in extensions and trailer values: VCHAR / SP / HTAB / obs-text, so no CTL but
// HTAB. CR and LF are handled before the table is consulted.
constexpr table text_byte = make_table([](unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7F);
});

// Meaningful only for bytes that hexdig accepts. The OR folds upper case onto lower: 'B' (0x42)
// becomes 'b' (0x62), which gives 1 + 10 = 11.
constexpr unsigned hexval(unsigned char c) {
  return c <= '9' ? c - '0' : (c | 0x20u) - 'a' + 10;
}

constexpr std::uint64_t max_size = 0x7FFFFFFFFFFFFFFF;

}  // namespace

bool chunked_decoder::ended() const { return st_ == state::done; }

// chunk-size = 1*HEXDIG
// chunk-ext  = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )   (RFC 9112 7.1.1)
// last-chunk = 1*("0") [ chunk-ext ] CRLF
// trailer-part = *( header-field CRLF )
// Framing bytes are taken one at a time; chunk data is handed out as a view, never copied.
body_status chunked_decoder::next(std::string_view& in, std::string_view& out, std::uint64_t max) {
  out = {};
  std::size_t i = 0;
  auto fail = [&] {
    st_ = state::error;
    in.remove_prefix(i);
    return body_status::error;
  };
  // remaining_ is not reset here, as it holds the size just read. It is back at 0 before the next
  // size line, because the data state is left only then.
  auto size_line_done = [&] {
    line_bytes_ = 0;
    digits_ = 0;
    sized_ = false;
    st_ = remaining_ > 0 ? state::data : state::trailer;
  };

  while (true) {
    // Tested before the input runs out, so a body whose last byte also ended the span is reported
    // as done, not more.
    if (st_ == state::done) {
      in.remove_prefix(i);
      return body_status::done;
    }
    if (st_ == state::error) return fail();
    if (i == in.size()) {
      in.remove_prefix(i);
      return body_status::more;
    }
    if (st_ == state::data) {
      // With 10 bytes remaining, 4 unread and a max of 100, this hands out 4 and stays in the data
      // state with 6 to go.
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({remaining_, in.size() - i, max}));
      out = in.substr(i, n);
      in.remove_prefix(i + n);
      remaining_ -= n;
      if (remaining_ == 0) st_ = state::data_end;
      return body_status::data;
    }

    auto c = static_cast<unsigned char>(in[i++]);
    // Leading zeros escape the digit count below but not this one, so an endless run of them still
    // fails.
    if ((st_ == state::size || st_ == state::size_ws || st_ == state::ext) && c != '\r' &&
        c != '\n' && ++line_bytes_ > max_size_line)
      return fail();
    switch (st_) {
      case state::size:
        if (hexdig[c]) {
          if (remaining_ != 0 || c != '0') {  // leading zeros are not significant
            // Sixteen digits fill 64 bits exactly, so testing before the shift keeps it from
            // losing high bits. The size check after it then refuses 8000000000000000, which also
            // has sixteen digits.
            if (++digits_ > 16) return fail();
            remaining_ = remaining_ << 4 | hexval(c);
            if (remaining_ > max_size) return fail();
          }
          sized_ = true;
          break;
        }
        // An empty size and a size of 0 both leave remaining_ at 0; sized_ tells them apart. The
        // byte that ended the digits is then judged by the next case.
        if (!sized_) return fail();
        [[fallthrough]];
      case state::size_ws:
        if (c == ' ' || c == '\t') st_ = state::size_ws;
        else if (c == ';') st_ = state::ext;
        else if (c == '\r') st_ = state::size_lf;
        else if (c == '\n') size_line_done();
        else return fail();
        break;
      case state::ext:
        if (c == '\r') st_ = state::size_lf;
        else if (c == '\n') size_line_done();
        else if (!text_byte[c]) return fail();
        break;
      case state::size_lf:
        if (c != '\n') return fail();
        size_line_done();
        break;
      // Data longer than its declared size fails here: after "3", CRLF and "abc", a "d" is no line
      // end.
      case state::data_end:
        if (c == '\r') st_ = state::data_lf;
        else if (c == '\n') st_ = state::size;
        else return fail();
        break;
      case state::data_lf:
        if (c != '\n') return fail();
        st_ = state::size;
        break;
      case state::trailer:
      case state::trailer_name:
      case state::trailer_value:
      case state::trailer_lf:
      case state::end_lf:
        // Counts the whole section, line ends included, and is not reset between lines, so many
        // short fields are bounded too.
        if (++trailer_bytes_ > max_trailer) return fail();
        switch (st_) {
          case state::trailer:
            if (c == '\r') st_ = state::end_lf;
            else if (c == '\n') st_ = state::done;
            else if (tchar[c]) st_ = state::trailer_name;
            else return fail();  // obs-fold, an empty name or a stray byte
            break;
          case state::trailer_name:
            if (c == ':') st_ = state::trailer_value;
            else if (!tchar[c]) return fail();
            break;
          case state::trailer_value:
            if (c == '\r') st_ = state::trailer_lf;
            else if (c == '\n') st_ = state::trailer;
            else if (!text_byte[c]) return fail();
            break;
          case state::trailer_lf:
            if (c != '\n') return fail();
            st_ = state::trailer;
            break;
          default:  // end_lf
            if (c != '\n') return fail();
            st_ = state::done;
            break;
        }
        break;
      default:
        return fail();
    }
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
