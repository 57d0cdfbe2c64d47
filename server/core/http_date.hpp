// IMF-fixdate for the Date header, formatted at most once a second.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace http {

constexpr std::size_t imf_date_size = 29;

// "Sun, 06 Nov 1994 08:49:37 GMT" for t in UTC; writes exactly imf_date_size bytes.
void format_imf_date(std::time_t t, char* out);

// One per event loop: a thread-confined cache refreshed when the second changes.
class date_cache {
 public:
  date_cache() { refresh(); }
  // Always `fixed` (imf_date_size bytes): for scripted connections whose answers are compared as
  // bytes.
  explicit date_cache(std::string_view fixed);
  std::string_view now() {
    refresh();
    return text();
  }
  // Reads the clock; text() then gives the date as of that moment. Connections read it once per
  // receive, not once per answer: the answers to a batch of pipelined requests share it.
  void refresh();
  std::string_view text() const { return {text_, imf_date_size}; }

 private:
  bool fixed_ = false;
  std::time_t second_ = -1;
  char text_[imf_date_size];
};

// Local YYYY/MM/DD hh:mm:ss (19 bytes) for log lines.
void format_log_time(std::time_t t, char* out);

}  // namespace http
