#include "server/core/head.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "server/core/bytes16.hpp"
#include "server/core/rfc7230.hpp"

namespace http {

namespace {

using namespace rfc7230;

// Target bytes: everything but CTL, SP and DEL. RFC 3986 is stricter; raw obs-text (>= 0x80) is
// let through because clients send unescaped UTF-8 and the path is only echoed back.
constexpr table target_byte = make_table([](unsigned char c) { return c > 0x20 && c != 0x7F; });

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )                      (RFC 3986 3.1)
constexpr table scheme_byte = make_table([](unsigned char c) {
  return alpha(c) || digit(c) || c == '+' || c == '-' || c == '.';
});

// Host value bytes: unreserved / sub-delims / ":" / "[" / "]" / "%"        (RFC 3986 3.2.2, with
// the IP-literal brackets, the port colon and pct-encoded's "%")
constexpr table host_byte = make_table([](unsigned char c) {
  return alpha(c) || digit(c) ||
         std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
});

bool all_of(std::string_view s, const table& t) {
  for (char c : s)
    if (!t[u(c)]) return false;
  return true;
}

// How a head's lines end: at an LF, the CR right before it (if any) part of the line end; RFC 7230
// 3.5 lets a bare LF end a line. A CR anywhere else is a byte of the line, which the checks on the
// line's parts refuse. Every look for a line's end goes through these three.
//
// Past the line end that starts at q (CR LF or LF); q itself when none starts there; null when the
// bytes run out before that can be told.
[[gnu::always_inline]] inline const char* past_line_end(const char* q, const char* end) {
  if (q == end) return nullptr;
  if (*q == '\r') {
    if (end - q == 1) return nullptr;
    return q[1] == '\n' ? q + 2 : q;
  }
  return *q == '\n' ? q + 1 : q;
}

// A line: where its content stops (before its line end) and where the next line starts; both null
// while it has not ended.
struct line_span {
  const char* stop = nullptr;
  const char* next = nullptr;
};

// The line that runs through q, which has no LF before q (and no CR right before q, whose meaning
// was not known when the bytes ended there).
[[gnu::always_inline]] inline line_span find_line_end(const char* q, const char* end) {
  if (q == end) return {};
  const auto* lf = static_cast<const char*>(std::memchr(q, '\n', static_cast<std::size_t>(end - q)));
  if (lf == nullptr) return {};
  return {lf > q && lf[-1] == '\r' ? lf - 1 : lf, lf + 1};
}

// Likewise, where a scan of the line's bytes stopped at q: the usual line ends right there.
[[gnu::always_inline]] inline line_span end_of_line(const char* q, const char* end) {
  if (const char* next = past_line_end(q, end); next != q && next != nullptr) return {q, next};
  return find_line_end(q, end);
}

// The value_byte test in a form the compiler vectorises: arithmetic, no early exit.
constexpr unsigned not_value_byte(unsigned char c) { return (c < 0x20u && c != '\t') | (c == 0x7Fu); }
constexpr bool same_as_table() {
  for (int c = 0; c < 256; ++c)
    if ((not_value_byte(static_cast<unsigned char>(c)) == 0) != value_byte[c]) return false;
  return true;
}
static_assert(same_as_table());

// The first byte in [q, end) that a scan stops at, or end. `lanes` marks the lanes to stop at in
// sixteen bytes, `one` tells for a single byte; the short tail goes byte by byte.
template <class Lanes, class One>
[[gnu::always_inline]] inline const char* find_stop(const char* q, const char* end, Lanes lanes, One one) {
  while (end - q >= 16) {
    auto [lo, hi] = halves(lanes(load16(q)));
    if (lo != 0) return q + first_marked(lo);
    if (hi != 0) return q + 8 + first_marked(hi);
    q += 16;
  }
  while (q < end && !one(u(*q))) ++q;
  return q;
}

// The first byte at or after q that is not a value byte (a line's end, or a fault), or end.
[[gnu::always_inline]] inline const char* skip_value_bytes(const char* q, const char* end) {
  return find_stop(
      q, end, [](bytes16 v) { return ((v < 0x20) & (v != '\t')) | (v == 0x7F); },
      [](unsigned char c) { return not_value_byte(c) != 0; });
}

// The first byte at or after q that is not a tchar (the colon after a field name, or a fault), or
// end. The bytes of 0x21-0x7E that are no tchar, in runs: " ( ) , / :;<=>?@ [\] { }.
[[gnu::always_inline]] inline const char* skip_name_bytes(const char* q, const char* end) {
  return find_stop(
      q, end,
      [](bytes16 v) {
        return (v <= 0x20) | (v >= 0x7F) | (v == '"') | ((v - '(') <= 1) | (v == ',') | (v == '/') |
               ((v - ':') <= 6) | ((v - '[') <= 2) | (v == '{') | (v == '}');
      },
      [](unsigned char c) { return !tchar[c]; });
}

// The first byte at or after q that ends a target or splits it ("?", "%"), or end: the request
// line is read once, its path split and decoded where this scan stopped.
const char* skip_target_bytes(const char* q, const char* end) {
  return find_stop(
      q, end, [](bytes16 v) { return (v <= 0x20) | (v == 0x7F) | (v == '?') | (v == '%'); },
      [](unsigned char c) { return !target_byte[c] || c == '?' || c == '%'; });
}

bool clean_value(std::string_view v) {
  unsigned bad = 0;
  for (char c : v) bad |= not_value_byte(u(c));
  return bad == 0;
}

// pct-encoded = "%" HEXDIG HEXDIG                                          (RFC 3986 2.1)
// The path stays a view into the head unless an escape forces a decoded copy.
// pct is where the first "%" is, or npos.
bool decode_path(std::string_view raw, std::size_t pct, std::string_view& out, std::string& buf) {
  if (pct == std::string_view::npos) {
    out = raw;
    return true;
  }
  buf.assign(raw.data(), pct);
  for (std::size_t i = pct; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      buf.push_back(c);
      continue;
    }
    if (raw.size() - i < 3 || !hexdig[u(raw[i + 1])] || !hexdig[u(raw[i + 2])]) return false;
    buf.push_back(static_cast<char>(hexval(u(raw[i + 1])) << 4 | hexval(u(raw[i + 2]))));
    i += 2;
  }
  out = buf;
  return true;
}

// path-abempty [ "?" query ]: the part of a target from its path on.
bool split_path(std::string_view s, request& r, std::string& path_buf) {
  std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    r.query = s.substr(q + 1);
    r.has_query = true;
    s = s.substr(0, q);
  }
  return decode_path(s, s.find('%'), r.path, path_buf);
}

// absolute-form = scheme "://" authority path-abempty [ "?" query ]
// authority     = [ userinfo "@" ] host [ ":" port ]                      (RFC 3986 3, 3.2)
bool parse_absolute(std::string_view t, request& r, std::string& path_buf) {
  std::size_t i = 0;
  if (t.empty() || !alpha(u(t[0]))) return false;
  while (i < t.size() && scheme_byte[u(t[i])]) ++i;
  if (t.substr(i, 3) != "://") return false;
  r.scheme = t.substr(0, i);
  t.remove_prefix(i + 3);
  std::size_t end = t.find_first_of("/?");
  std::string_view authority = t.substr(0, end);
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    r.userinfo = authority.substr(0, at);
    r.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  r.authority_host = authority;
  return split_path(end == std::string_view::npos ? std::string_view{} : t.substr(end), r, path_buf);
}

constexpr std::array<std::string_view, 9> texts = {
    "",  // none: nothing to answer
    "400 Bad Request",
    "400 Bad Request: unsupported protocol version",
    "400 Bad Request: missing required Host header",
    "400 Bad Request: too many Host headers",
    "400 Bad Request: malformed Host header",
    "400 Bad Request: invalid header name",
    "400 Bad Request: invalid header value",
    "431 Request Header Fields Too Large",
};
static_assert(texts.size() == static_cast<std::size_t>(head_error::too_large) + 1);

// Content-Length = 1*DIGIT, at most 19 digits and no more than max_length.  (RFC 7230 3.3.2)
bool parse_length(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!digit(u(c))) return false;
    unsigned d = u(c) - '0';
    if (v > (max_length - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

std::string_view public_text(head_error e) {
  auto i = static_cast<std::size_t>(e);
  return i < texts.size() ? texts[i] : texts[1];
}

// request-line = method SP request-target SP HTTP-version                  (RFC 7230 3.1.1)
// HTTP-version = HTTP-name "/" DIGIT "." DIGIT                             (RFC 7230 2.6)
// request-target = origin-form / absolute-form / authority-form / asterisk-form  (RFC 7230 5.3)
namespace {

// The request line, where the bytes from its end up to `limit` may be read as well (a head's line
// end and what follows it; the target's scan stops at the line end's CR or LF).
head_error read_request_line(std::string_view line, const char* limit, request& r, std::string& path_buf) {
  std::size_t sp1 = 0;
  if (line.size() > 4 && std::memcmp(line.data(), "GET ", 4) == 0) {
    sp1 = 3;  // the usual method, in one compare
  } else {
    while (sp1 < line.size() && tchar[u(line[sp1])]) ++sp1;
  }
  if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') return head_error::bad_request;
  std::size_t query = std::string_view::npos, escape = std::string_view::npos;  // the first "?" and "%"
  const char* const le = line.data() + line.size();
  const char* t = line.data() + sp1 + 1;
  for (;;) {
    t = skip_target_bytes(t, limit);
    if (t >= le) {
      t = le;
      break;
    }
    if (*t != '?' && *t != '%') break;
    std::size_t& at = *t == '?' ? query : escape;
    if (at == std::string_view::npos) at = static_cast<std::size_t>(t - line.data());
    ++t;
  }
  const auto sp2 = static_cast<std::size_t>(t - line.data());
  if (sp2 == sp1 + 1 || sp2 == line.size() || line[sp2] != ' ') return head_error::bad_request;

  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || (version != "HTTP/1.1" && (version.substr(0, 5) != "HTTP/" || !digit(u(version[5])) ||
                                                          version[6] != '.' || !digit(u(version[7])))))
    return head_error::bad_request;
  r.method = method;
  r.target = target;
  r.major = version[5] - '0';
  r.minor = version[7] - '0';
  // The version is judged before the target so that the early check on the request line alone
  // and the full parse of the head give the same answer.
  if (r.major != 1 && !(r.major == 2 && r.minor == 0 && method == "PRI" && target == "*"))
    return head_error::unsupported_version;

  if (target == "*") return head_error::none;
  if (target[0] == '/') {
    // origin-form = absolute-path [ "?" query ], split where the target's scan saw "?" and "%".
    std::string_view path = target;
    if (query != std::string_view::npos) {
      path = line.substr(sp1 + 1, query - sp1 - 1);
      r.query = line.substr(query + 1, sp2 - query - 1);
      r.has_query = true;
      if (escape > query) escape = std::string_view::npos;  // in the query, which stays raw
    }
    if (escape == std::string_view::npos) {  // nearly every path: no call, no copy
      r.path = path;
      return head_error::none;
    }
    escape -= sp1 + 1;
    return decode_path(path, escape, r.path, path_buf) ? head_error::none : head_error::bad_request;
  }
  if (method == "CONNECT") {
    r.authority_host = target;  // authority-form = authority
    return head_error::none;
  }
  return parse_absolute(target, r, path_buf) ? head_error::none : head_error::bad_request;
}


// What the field lines say, gathered in one pass and judged afterwards in a fixed order.
struct field_notes {
  unsigned hosts = 0, lengths = 0, codings = 0;
  bool bad_name = false, bad_value = false, bad_length = false;
  std::uint64_t length = 0;
  std::string_view coding;
};

// Whether a four-byte name is "host" in any case, in one compare: a byte with its case bit set
// equals a lower-case letter only if it is that letter in either case. Every request has one.
bool is_host(std::string_view name) {
  constexpr auto host = std::bit_cast<std::uint32_t>(std::array<char, 4>{'h', 'o', 's', 't'});
  std::uint32_t w;
  std::memcpy(&w, name.data(), sizeof w);
  return (w | 0x20202020u) == host;
}

// The first Host is the request's; more are counted, and refused later.
void note_host(std::string_view value, request& r, field_notes& n) {
  if (n.hosts++ == 0) {
    r.host = value;
    r.has_host = true;
  }
}

// Notes a field that the server acts on. The name's length picks the candidate, so most fields
// cost one switch.
void note_field(std::string_view name, std::string_view value, request& r, field_notes& n) {
  switch (name.size()) {
    case 4:
      if (is_host(name)) note_host(value, r, n);
      break;
    case 6:
      if (iequals(name, "expect")) {
        if (has_token(value, "100-continue"))
          r.expect_continue = true;
        else if (!value.empty())
          r.expect_other = true;
      }
      break;
    case 10:
      if (iequals(name, "connection")) {
        for_each_token(value, [&](std::string_view t) {
          if (iequals(t, "close")) r.conn_close = true;
          else if (iequals(t, "keep-alive")) r.conn_keep_alive = true;
        });
      }
      break;
    case 14:
      if (iequals(name, "content-length")) {
        std::uint64_t v = 0;
        if (!parse_length(value, v) || (n.lengths > 0 && v != n.length)) n.bad_length = true;
        n.length = v;
        ++n.lengths;
      }
      break;
    case 17:
      if (iequals(name, "transfer-encoding")) {
        n.coding = value;
        ++n.codings;
      }
      break;
  }
}

// The checks on a syntactically sound head, in their fixed order; framing last.
[[gnu::always_inline]] inline head_error judge(request& r, const field_notes& n) {
  bool preface = r.major == 2;  // the only non-1.x version the request line lets through
  if (r.at_least(1, 1) && n.hosts == 0 && r.method != "CONNECT" && !preface)
    return head_error::missing_host;
  if (n.hosts > 1) return head_error::too_many_hosts;
  if (!all_of(r.host, host_byte)) return head_error::malformed_host;
  if (n.bad_name) return head_error::invalid_header_name;
  if (n.bad_value) return head_error::invalid_header_value;

  // Framing, decided here and nowhere else. Only a lone "chunked" coding is understood; a length
  // next to a coding is a smuggling vector and is refused rather than ignored.
  //   Transfer-Encoding = 1#transfer-coding                                (RFC 7230 3.3.1)
  //   Content-Length    = 1*DIGIT                                          (RFC 7230 3.3.2)
  if (n.codings > 0) {
    if (n.codings != 1 || !iequals(n.coding, "chunked") || n.lengths > 0) return head_error::bad_request;
    r.body = body_kind::chunked;
  } else if (n.lengths > 0) {
    if (n.bad_length) return head_error::bad_request;
    r.content_length = n.length;
    if (n.length > 0) r.body = body_kind::length;
  }
  return head_error::none;
}

// What one pass over a head from its first byte found.
struct pass {
  std::size_t length = 0;               // of the head, blank line included, once it has ended
  head_error error = head_error::none;  // the verdict once it has ended; before, a broken request line's
  std::size_t line = 0;                 // before it has ended: where the line that has not ended starts
  bool broken = false;  // a field line before `line` is malformed; its end is still to be found
};

// HTTP-message = start-line *( header-field CRLF ) CRLF [ message-body ]   (RFC 7230 3)
// header-field = field-name ":" OWS field-value OWS                        (RFC 7230 3.2)
//
// One pass finds the lines and judges them: a field line's name and value are checked, sixteen
// bytes at a time, up to its line end, so an ordinary line is read once. Anything unusual in a
// line goes the long way, through the checks on the whole line. A head that has not ended is
// looked at to its last byte, unless a malformed field line already decided its answer.
[[gnu::always_inline]] inline pass read_whole(std::string_view data, request& r, std::string& path_buf) {
  static constexpr request blank{};
  r = blank;  // copies a constant; r = request{} clears a temporary first, which costs more here
  pass p;
  const char* const b = data.data();
  const char* const end = b + data.size();

  line_span l = find_line_end(b, end);
  if (l.next == nullptr) return p;
  // A broken request line is answered whether or not the rest of the head is there.
  p.error = read_request_line(std::string_view(b, l.stop - b), end, r, path_buf);
  if (p.error != head_error::none) return p;

  // Field lines: their syntax is judged at once (a bare 400, once the head has ended), their
  // content noted for judge().
  auto incomplete = [&](const char* line) {
    p.line = static_cast<std::size_t>(line - b);
    return p;
  };
  auto syntax_fault = [&](const char* next) {
    p.broken = true;
    return incomplete(next);
  };
  field_notes notes;
  const char* const fields = l.next;
  const char* s = fields;
  for (;;) {
    // The blank line ends the head.
    if (const char* next = past_line_end(s, end); next != s) {
      if (next == nullptr) return incomplete(s);
      l.next = next;
      break;
    }
    // Host, which every request has, needs no scan of its name.
    const bool host_line = end - s > 4 && s[4] == ':' && is_host(std::string_view(s, 4));
    const char* c = host_line ? s + 4 : skip_name_bytes(s, end);
    if (c != s && c < end && *c == ':') {
      // A name and its colon: the value runs to the first byte that is not a value byte, which
      // is the line end unless the value is bad.
      const char* v = c + 1;
      const char* q = skip_value_bytes(v, end);
      l = end_of_line(q, end);
      if (l.next == nullptr) return incomplete(s);
      const char* e = l.stop;
      notes.bad_value |= e != q;  // a byte before the line end is no value byte
      // The usual value: one space before it, none after it.
      if (v < e && *v == ' ') ++v;
      std::string_view value(v, e - v);
      if (!value.empty() && (value[0] == ' ' || value[0] == '\t' || e[-1] == ' ' || e[-1] == '\t'))
        value = trim_ows(value);
      if (!host_line) {
        note_field(std::string_view(s, c - s), value, r, notes);
      } else {
        note_host(value, r, notes);
      }
      s = l.next;
      continue;
    }

    // The long way: the whole line first.
    l = find_line_end(s, end);
    if (l.next == nullptr) return incomplete(s);
    const char* e = l.stop;
    if (*s == ' ' || *s == '\t') return syntax_fault(l.next);  // obs-fold
    c = s;
    while (c < e && tchar[u(*c)]) ++c;
    if (c == e) return syntax_fault(l.next);  // no colon
    if (*c != ':') {
      notes.bad_name = true;
      c = static_cast<const char*>(std::memchr(c, ':', e - c));
      if (c == nullptr) return syntax_fault(l.next);
    } else if (c == s) {
      notes.bad_name = true;
    }
    std::string_view value = trim_ows(std::string_view(c + 1, e - c - 1));
    notes.bad_value |= !clean_value(value);
    note_field(std::string_view(s, c - s), value, r, notes);
    s = l.next;
  }
  r.fields = std::string_view(fields, s - fields);
  p.error = judge(r, notes);
  p.length = static_cast<std::size_t>(l.next - b);
  return p;
}

// How many bytes of empty lines lead `data`.
std::size_t empty_lines(std::string_view data) {
  const char* const b = data.data();
  const char* const end = b + data.size();
  const char* p = b;
  for (const char* next; (next = past_line_end(p, end)) != p && next != nullptr;) p = next;
  return static_cast<std::size_t>(p - b);
}

// Where the next look at `data` starts once every byte has been looked at: before a last CR, whose
// meaning waits for the byte after it.
std::uint32_t resume_at(std::string_view data) {
  return static_cast<std::uint32_t>(data.size() - (!data.empty() && data.back() == '\r'));
}

}  // namespace

head_status head_reader::read(std::string_view& data, std::size_t fresh, request& r, std::string& path_buf) {
  std::size_t len = 0;
  if (seen_ != 0) {
    len = find_end(data, r, path_buf);
  } else {
    // Empty lines before a request line are rare: one compare tells (CR and LF are below 0x0E).
    bool wait = false;
    if (!data.empty() && u(data[0]) <= '\r') {
      data.remove_prefix(empty_lines(data));
      wait = data == "\r";  // a lone CR waits for the byte after it
    }
    if (!wait) {
      const pass p = read_whole(data, r, path_buf);
      error_ = p.error;
      len = p.length;
      if (len == 0 && error_ == head_error::none) {
        line_ = static_cast<std::uint32_t>(p.line);
        broken_ = p.broken;
        if (!broken_) {
          seen_ = resume_at(data);
        } else {
          seen_ = line_;  // the end is still to be found
          len = find_end(data, r, path_buf);
        }
      }
    }
  }
  if (len != 0) {
    data.remove_prefix(len);
    return error_ == head_error::none ? head_status::complete : head_status::failed;
  }
  if (error_ != head_error::none) return head_status::failed;
  // Counted only here: a head that has been read, or has failed, is done with.
  received_ += static_cast<std::uint32_t>(fresh);
  if (received_ >= limits::head_read) {
    error_ = head_error::too_large;
    return head_status::failed;
  }
  return head_status::incomplete;
}

// Looks on from seen_ for the end of a head that came in pieces; its length once it has ended, 0
// before.
std::size_t head_reader::find_end(std::string_view data, request& r, std::string& path_buf) {
  const char* const b = data.data();
  const char* const end = b + data.size();
  for (;;) {
    const line_span l = find_line_end(b + seen_, end);
    if (l.next == nullptr) {
      seen_ = resume_at(data);
      return 0;
    }
    if (line_ == 0) {
      // The request line has ended: a broken one is answered now.
      error_ = read_request_line(std::string_view(b, l.stop - b), end, r, path_buf);
      if (error_ != head_error::none) return 0;
    } else if (l.stop == b + line_) {
      // The blank line: the head has ended, and is read whole.
      const auto len = static_cast<std::size_t>(l.next - b);
      if (broken_) {
        error_ = head_error::bad_request;
      } else {
        pass p = read_whole(data.substr(0, len), r, path_buf);
        error_ = p.length != 0 || p.error != head_error::none ? p.error : head_error::bad_request;
      }
      return len;
    }
    line_ = seen_ = static_cast<std::uint32_t>(l.next - b);
  }
}

void raw_answer(buffer& out, head_error e) {
  std::string_view text = public_text(e);
  out.append("HTTP/1.1 ").append(text);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  out.append(text);
}

}  // namespace http
