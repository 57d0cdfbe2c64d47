// The path rules behind the route table's redirects: canonical form, escaping, the redirect
// target.
#pragma once

#include <string>
#include <string_view>

#include "server/http/request.hpp"

namespace http {

bool is_canonical(std::string_view path);
std::string canonical_path(std::string_view path);
// Letters, digits and -._~$&+,/:;=@ stand; every other byte becomes %XX (upper-case).
void escape_path(std::string_view path, std::string& out);
// & < > " ' become &amp; &lt; &gt; &#34; &#39;.
void html_escape(std::string_view s, std::string& out);
// The redirect target for r with the canonical path (before the Location's %xx of raw bytes).
std::string redirect_target(const request& r, std::string_view canonical);
// Raw bytes at or above 0x80 as %xx (lower-case): the Location header's form of a target.
std::string escape_non_ascii(std::string_view target);

}  // namespace http
