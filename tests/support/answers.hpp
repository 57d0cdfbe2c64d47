// The one reader of the service's answers, for every test and fuzz target: the scripted peer's
// captured output, a client's socket, the load test's streams. It is strict on purpose (CR LF line
// ends, token header names, no control bytes in values, one framing header, lower-case chunk sizes
// without leading zeros), so that reading an answer also checks that the service framed it well.
// Header-only: the fuzz targets use it without the test support library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct answer {
  std::string status_line;  // without CR LF
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;         // decoded when chunked
  std::string raw;          // every byte of the answer
  std::vector<std::size_t> chunk_sizes;  // for chunked answers, the last (0) included
  bool interim = false;     // a 1xx answer ahead of the final one
  bool to_close = false;    // no length: the body ran to the end of the stream

  // The value of the only header of that name (exact case), or nullopt; several give "<several>".
  std::optional<std::string> header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [n, v] : headers) {
      if (n != name) continue;
      if (found) return std::string("<several>");
      found = v;
    }
    return found;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
  }
};

// What parse_answer made of the front of a stream.
struct parsed {
  enum kind { complete, incomplete, malformed } state = incomplete;
  std::size_t size = 0;  // bytes the answer takes, when complete
  std::string error;     // what is wrong or missing, when not complete
};

namespace detail {

inline bool token_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// One line ending in CR LF: 1 and the line without its end; 0 when the end has not come; -1 when
// a lone CR or LF is in it.
inline int take_line(std::string_view& in, std::string_view& line) {
  std::size_t e = in.find("\r\n");
  std::size_t bad = in.substr(0, e).find_first_of("\r\n");
  if (bad != std::string_view::npos && (bad + 1 < in.size() || in[bad] == '\n')) return -1;
  if (e == std::string_view::npos) return 0;
  line = in.substr(0, e);
  in.remove_prefix(e + 2);
  return 1;
}

inline bool decimal(std::string_view s, std::uint64_t& v) {
  if (s.empty() || s.size() > 19) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// Lower-case hex without leading zeros (the service's own form), "0" for the last chunk.
inline bool chunk_size(std::string_view s, std::uint64_t& v) {
  if (s.empty() || s.size() > 15 || (s.size() > 1 && s[0] == '0')) return false;
  v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else return false;
    v = v * 16 + d;
  }
  return true;
}

}  // namespace detail

// Reads the answer at the front of `in` into `a`. head_answer: it answers a HEAD request (no body
// whatever its headers say). at_end: the stream ends after `in`, so a body without a length runs
// to there, and what is cut off stays cut off.
inline parsed parse_answer(std::string_view in, bool head_answer, bool at_end, answer& a) {
  const std::string_view start = in;
  a = answer{};
  auto bad = [](std::string what) { return parsed{parsed::malformed, 0, std::move(what)}; };
  auto more = [](std::string what) { return parsed{parsed::incomplete, 0, std::move(what)}; };
  std::string_view line;
  auto next_line = [&](const char* cut, const char* broken) -> std::optional<parsed> {
    int got = detail::take_line(in, line);
    if (got > 0) return std::nullopt;
    return got < 0 ? bad(broken) : more(cut);
  };

  if (auto r = next_line("an unterminated status line", "a lone CR or LF in the status line")) return *r;
  a.status_line = line;
  // status-line = HTTP-version SP status-code SP reason-phrase
  if (line.size() < 13 || (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 ") || line[12] != ' ')
    return bad("a malformed status line: " + a.status_line);
  for (std::size_t i = 9; i < 12; ++i)
    if (line[i] < '0' || line[i] > '9') return bad("a malformed status code: " + a.status_line);
  a.status = std::stoi(std::string(line.substr(9, 3)));
  for (;;) {
    if (auto r = next_line("an unterminated head", "a lone CR or LF in the head")) return *r;
    if (line.empty()) break;
    std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) return bad("a malformed header line");
    for (char c : line.substr(0, colon))
      if (!detail::token_byte(static_cast<unsigned char>(c))) return bad("a bad header name");
    for (char c : line.substr(colon + 2)) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return bad("a control byte in a header value");
    }
    a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  int lengths = 0, codings = 0;
  for (const auto& h : a.headers) {
    lengths += h.first == "Content-Length";
    codings += h.first == "Transfer-Encoding";
  }
  if (lengths > 1 || codings > 1 || (lengths && codings)) return bad("conflicting framing headers");

  if (a.status >= 100 && a.status < 200) {
    if (a.status_line != "HTTP/1.1 100 Continue" || !a.headers.empty())
      return bad("an unexpected interim answer: " + a.status_line);
    a.interim = true;
  } else if (head_answer || a.status == 204 || a.status == 304) {
    // No body.
  } else if (codings) {
    if (a.header("Transfer-Encoding") != "chunked") return bad("an unknown coding");
    for (;;) {
      if (auto r = next_line("a cut chunk size line", "a bad chunk size line")) return *r;
      std::uint64_t n;
      if (!detail::chunk_size(line, n)) return bad("a bad chunk size line");
      a.chunk_sizes.push_back(n);
      if (n == 0) {
        if (auto r = next_line("no empty line after the last chunk", "no empty line after the last chunk")) return *r;
        if (!line.empty()) return bad("no empty line after the last chunk");
        break;
      }
      if (in.size() < n + 2) return more("a cut or unterminated chunk");
      if (in.substr(n, 2) != "\r\n") return bad("an unterminated chunk");
      a.body.append(in.substr(0, n));
      in.remove_prefix(n + 2);
    }
  } else if (lengths) {
    std::uint64_t n;
    if (!detail::decimal(*a.header("Content-Length"), n)) return bad("a bad Content-Length");
    if (in.size() < n) return more("a body shorter than its Content-Length");
    a.body = in.substr(0, n);
    in.remove_prefix(n);
  } else {
    if (!at_end) return more("a body that runs to the end of the stream");
    a.body = in;
    a.to_close = true;
    in = {};
  }
  parsed done{parsed::complete, start.size() - in.size(), {}};
  a.raw = start.substr(0, done.size);
  return done;
}

// Splits out, a whole stream, into answers. head_answer(i) tells whether the i-th final answer
// answers a HEAD request. Returns "" when out is a sequence of well-formed answers, else what is
// wrong (got holds the answers read until then).
template <class HeadAnswer>
std::string read_answers(std::string_view out, HeadAnswer head_answer, std::vector<answer>& got) {
  got.clear();
  std::size_t finals = 0;
  while (!out.empty()) {
    answer a;
    parsed p = parse_answer(out, head_answer(finals), true, a);
    if (p.state != parsed::complete) return p.error;
    out.remove_prefix(p.size);
    if (!a.interim) ++finals;
    got.push_back(std::move(a));
  }
  return {};
}

inline std::string read_answers(std::string_view out, std::vector<answer>& got) {
  return read_answers(out, [](std::size_t) { return false; }, got);
}

// The bodies of the answers in a whole stream, in order; `error` gets read_answers' verdict.
inline std::vector<std::string> bodies(std::string_view out, std::string* error = nullptr) {
  std::vector<answer> got;
  std::string e = read_answers(out, got);
  if (error) *error = e;
  std::vector<std::string> b;
  for (const answer& a : got) b.push_back(a.body);
  return b;
}

}  // namespace testing_support
