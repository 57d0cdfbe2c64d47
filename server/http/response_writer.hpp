// What a handler may do with its answer: set the status and headers, write the body, and say what
// to do with the request's body.
//
// Handlers run to completion without I/O. The connection completes the answer once the handler
// has returned (server/core/response.hpp): nothing reaches the socket before the head is final, so
// the bytes on the wire are those of a writer that streams.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace http {

class response_writer {
 public:
  // The first call wins; later ones, and any after the head is written, have no effect.
  virtual void set_status(int code) = 0;
  // The status so far: 200 until one is set.
  virtual int status() const = 0;

  // Header names are held in canonical form ("Content-Type"); changes after the head is written
  // have no effect.
  virtual void set_header(std::string_view name, std::string_view value) = 0;
  virtual void add_header(std::string_view name, std::string_view value) = 0;
  virtual void del_header(std::string_view name) = 0;
  virtual bool has_header(std::string_view name) const = 0;

  // Body bytes; the first write without a status sets 200. A body of up to 2048 bytes in all
  // (limits::body_buffer) gets a Content-Length; the head of a longer one is written once the
  // buffer fills, and the body is chunked on HTTP/1.1 and runs to the close on HTTP/1.0.
  virtual void write(std::string_view bytes) = 0;
  // Body bytes in pieces, written as one write of them joined would be, without joining them.
  virtual void write(std::initializer_list<std::string_view> pieces) = 0;

  // Asks for up to `limit` bytes of the request body to be read and dropped before the head goes
  // out. If the body runs past the limit the connection closes after this answer (with the
  // closing pause), and the answer carries "Connection: close".
  virtual void discard_body(std::uint64_t limit) = 0;

 protected:
  ~response_writer() = default;
};

}  // namespace http
