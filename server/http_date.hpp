// IMF-fixdate for the Date header, formatted at most once a second.
#pragma once

#include <ctime>
#include <string_view>

namespace http {

constexpr std::size_t imf_date_size = 29;

// "Sun, 06 Nov 1994 08:49:37 GMT" for t in UTC; writes exactly imf_date_size bytes.
void format_imf_date(std::time_t t, char* out);

// One per event loop: a thread-confined cache refreshed when the second changes.
class date_cache {
 public:
  std::string_view now();

 private:
  std::time_t second_ = -1;
  char text_[imf_date_size];
};

// Local "2006/01/02 15:04:05" (19 bytes) for log lines.
void format_log_time(std::time_t t, char* out);

}  // namespace http
