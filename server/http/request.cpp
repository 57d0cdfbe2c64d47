#include "server/http/request.hpp"

#include "server/core/rfc7230.hpp"

namespace http {

using namespace rfc7230;

namespace detail {
bool next_field(std::string_view& rest, std::string_view& name, std::string_view& value) {
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    name = line.substr(0, colon);
    value = trim_ows(line.substr(colon + 1));
    return true;
  }
  return false;
}
}  // namespace detail

std::string_view request::field(std::string_view name) const {
  std::string_view found;
  bool seen = false;
  for_each_field([&](std::string_view n, std::string_view v) {
    if (seen || !iequals(n, name)) return;
    found = v;
    seen = true;
  });
  return found;
}

}  // namespace http
