#include "greet.hpp"

#include <string>

void greet(http::response_writer& w, const http::request& r) {
  // One write: the body is handed over whole, so a greeting of up to 2048 bytes keeps its length.
  constexpr std::string_view word = "hello";
  if (r.path.size() + word.size() <= http::response_writer::body_buffer_size) {
    char body[http::response_writer::body_buffer_size];
    word.copy(body, word.size());
    r.path.copy(body + word.size(), r.path.size());
    w.write({body, word.size() + r.path.size()});
  } else {
    std::string body;
    body.reserve(word.size() + r.path.size());
    body.append(word).append(r.path);
    w.write(body);
  }
}
