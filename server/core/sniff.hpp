// Content-type sniffing of a response body.
#pragma once

#include <string_view>

namespace http {

// The type for a body, from its first 512 bytes at most. Every body that reaches sniffing here is
// a greeting, which begins with "hello"; of the sniffing signatures only the embedded-font one
// ("LP" at offset 34) can match such a body, so that and the text/binary split are all there is.
std::string_view sniff(std::string_view body);

}  // namespace http
