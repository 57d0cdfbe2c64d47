// Reading a request head: finding where it ends as it arrives, and parsing it into a request.
//
// Parsing allocates nothing except when a percent-escape forces a decoded copy of the path, and
// the record it fills holds views into the head and into that copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/core/blocks.hpp"
#include "server/core/limits.hpp"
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
  too_large,             // the read limit was reached before the head ended
};

// "400 Bad Request", "400 Bad Request: <reason>" or "431 Request Header Fields Too Large".
std::string_view public_text(head_error e);

// Where reading a head stands after a look at what has come.
enum class head_status : std::uint8_t {
  incomplete,  // more bytes are needed
  complete,    // the head has been read: the request describes it
  failed,      // it cannot be read: error() says why
};

// Reads one request head as it arrives, however receives cut it. Each look takes up where the last
// one ended, so a head that trickles in costs O(its bytes) to find; a head that came whole, as
// pipelined ones do, is found and parsed in one pass, one that came in pieces is parsed once it
// has ended. A broken request line is answered as soon as the line is complete, without waiting
// for the rest of the head; a head that has not ended within the read limit is too_large. The
// state is three counters, so that a connection that waits for the rest of a head keeps it.
class head_reader {
 public:
  // `data` is what has come for this head and has not been taken: the bytes of the last look (they
  // may have moved) and any after them, of which `fresh` were received since the last look (they
  // count against limits::head_read). Takes from the front of `data` what it has consumed: empty
  // lines before a request line (RFC 7230 3.5: some clients send a CRLF after a body), and the
  // head, blank line included, once it has ended. On complete, r holds views into the head and
  // into path_buf, which receives a decoded path that differs from the target.
  //
  // The verdict on a complete head is the first fault found, in this order: the request line;
  // field-line syntax (obs-fold, no colon; bare 400); then missing, repeated and malformed Host,
  // field names, field values; framing (Content-Length, Transfer-Encoding; bare 400) last. A
  // broken request line gets the same answer early as it would with the whole head.
  head_status read(std::string_view& data, std::size_t fresh, request& r, std::string& path_buf);

  head_error error() const { return error_; }
  // How many more bytes may be received for this head.
  std::size_t room() const { return limits::head_read - received_; }
  void reset() { *this = head_reader{}; }  // for the next head

 private:
  std::size_t find_end(std::string_view data, request& r, std::string& path_buf);

  std::uint32_t seen_ = 0;      // bytes of the head looked at: the next look starts here
  std::uint32_t line_ = 0;      // where the line that has not ended starts; 0: the request line
  std::uint32_t received_ = 0;  // bytes received for it
  bool broken_ = false;         // a field line is malformed: a bare 400 once the head has ended
  head_error error_ = head_error::none;
};

// The raw answer for a head that could not be read (also the head limit's 431).
void raw_answer(buffer& out, head_error e);

}  // namespace http
