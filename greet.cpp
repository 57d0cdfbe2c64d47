#include "greet.hpp"

void greet(http::response_writer& w, const http::request& r) {
  // One write, in two pieces: a greeting of up to 2048 bytes keeps its length, and a longer one
  // goes out as one chunk without being joined first.
  w.write({"hello", r.path});
}
