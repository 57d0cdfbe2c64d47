// Pieces of the exact answers that tests compare bytes against, written once.
#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The type of the greeting and of every raw answer.
inline const std::string text_plain = "Content-Type: text/plain; charset=utf-8\r\n";

// The raw answer to a head that cannot be read: its text is both the status and the body.
inline std::string raw(std::string_view text) {
  std::string t(text);
  return "HTTP/1.1 " + t + "\r\n" + text_plain + "Connection: close\r\n\r\n" + t;
}

}  // namespace testing_support
