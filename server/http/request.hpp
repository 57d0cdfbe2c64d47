// The request record that handlers read: views into the connection's head storage, and into a
// decoded copy of the path when an escape forced one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

enum class body_kind : std::uint8_t { none, length, chunked };

struct request {
  std::string_view method;
  std::string_view target;  // as received
  int major = 1;
  int minor = 1;

  std::string_view path;   // percent-decoded ("+" stays); empty for authority-form targets
  std::string_view query;  // raw, without the "?"
  bool has_query = false;

  // Absolute-form targets: scheme "://" [userinfo "@"] host path. host keeps any port.
  std::string_view scheme;
  std::string_view userinfo;
  bool has_userinfo = false;
  std::string_view authority_host;

  std::string_view host;  // the Host field's value
  bool has_host = false;

  // The field lines of the head, already validated; iterate with for_each_field().
  std::string_view fields;

  body_kind body = body_kind::none;  // a Content-Length of 0 counts as none
  std::uint64_t content_length = 0;

  bool conn_close = false;       // the token "close" in Connection
  bool conn_keep_alive = false;  // the token "keep-alive" in Connection
  bool expect_continue = false;  // Expect carries the token "100-continue"
  bool expect_other = false;     // a non-empty Expect that is not 100-continue

  bool at_least(int maj, int min) const { return major > maj || (major == maj && minor >= min); }

  // Calls f(name, value) for every field, in order, with OWS trimmed from the value.
  template <class F>
  void for_each_field(F&& f) const;

  // The first value of a field, matched case-insensitively; empty when absent.
  std::string_view field(std::string_view name) const;
};

namespace detail {
// Splits the next field line off the front of `rest`; false when none is left.
bool next_field(std::string_view& rest, std::string_view& name, std::string_view& value);
}  // namespace detail

template <class F>
void request::for_each_field(F&& f) const {
  std::string_view rest = fields, name, value;
  while (detail::next_field(rest, name, value)) f(name, value);
}

}  // namespace http
