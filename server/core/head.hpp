// The head parser and the scanner that finds where a head ends.
//
// The parser is a pure function over a complete head (request line, field lines, blank line):
// it allocates nothing except when a percent-escape forces a decoded copy of the path, and the
// record it fills holds views into the head and into that copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/core/blocks.hpp"
#include "server/http/request.hpp"

namespace http {

// Everything a head can get wrong. public_text() maps each value to the exact answer text.
enum class head_error : std::uint8_t {
  none,
  bad_request,           // anything without a reason of its own: request line, target, field syntax, framing
  unsupported_version,   // a version other than 1.x (the HTTP/2 preface excepted)
  missing_host,          // HTTP/1.1 or later without Host (CONNECT and the HTTP/2 preface excepted)
  too_many_hosts,        // more than one Host field
  malformed_host,        // a Host byte outside the allowed set
  invalid_header_name,   // a field name byte that is not a tchar
  invalid_header_value,  // a field value byte below 0x20 other than tab, or 0x7F
  too_large,             // the head limit was reached (decided by the connection, never by the parser)
};

// "400 Bad Request", "400 Bad Request: <reason>" or "431 Request Header Fields Too Large".
std::string_view public_text(head_error e);

// Resumable search for the end of a head. Lines end in LF, with an optional CR before it.
struct head_scanner {
  std::size_t pos = 0;         // where the next scan starts
  std::size_t line_start = 0;  // start of the line being scanned
  std::size_t first_line_end = std::string_view::npos;  // end of the request line (its LF), once seen

  // Returns the length of the head including its blank line, or 0 while it is incomplete.
  // `data` is the same growing buffer on every call, starting at the head's first byte.
  std::size_t scan(std::string_view data);
  // The request line without its line end, once first_line_end is known (empty before).
  std::string_view request_line(std::string_view data) const;
  void reset() { *this = head_scanner{}; }
};

// Parses a request line (without its CR LF or LF) into r. Used both as an early check, as soon as
// the line is complete, and by parse_head. path_buf receives a decoded path when it differs.
// The version is judged before the target, so a line this rejects gets the same answer from
// parse_head, whatever follows it.
head_error parse_request_line(std::string_view line, request& r, std::string& path_buf);

// Finds and parses the head at the front of `data` in one pass. Returns its length (blank line
// included), with its verdict in err, as parse_head gives it; 0 while the head is incomplete, with
// err set when the request line is complete and already wrong (that answer does not wait for the
// rest), none otherwise. The length is the one head_scanner finds.
std::size_t read_head(std::string_view data, request& r, std::string& path_buf, head_error& err);

// Parses a complete head as found by head_scanner (including the blank line); bytes after the
// blank line are ignored. The first fault found wins, in this order: the request line; field-line
// syntax (obs-fold, no colon; bare 400); then missing, repeated and malformed Host, field names,
// field values; framing (Content-Length, Transfer-Encoding; bare 400) last. On success r
// describes the request.
head_error parse_head(std::string_view head, request& r, std::string& path_buf);

// How many bytes of empty lines lead `data`, which are ignored before a request line
// (RFC 7230 3.5): some clients send a CRLF after a body. `hold` says that what is left is a lone
// CR, which must wait for the byte after it.
std::size_t leading_empty_lines(std::string_view data, bool& hold);

// The raw answer for a head that could not be read (also the head limit's 431).
void raw_answer(buffer& out, head_error e);

}  // namespace http
