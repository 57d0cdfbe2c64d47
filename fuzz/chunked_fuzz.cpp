// The chunked body reader over arbitrary bytes: decoding them whole, split in two anywhere, and
// one byte at a time gives the same body bytes, the same outcome and, once the body has ended,
// leaves the same bytes for the next request. Every call keeps to the reader's contract, and a
// body that ends had every framing line end with CR LF (a bare LF or CR is never a line end).
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "server/core/body.hpp"

namespace {

struct outcome {
  http::body_status status = http::body_status::more;
  std::string data;
  std::size_t consumed = 0;  // input bytes taken when the reader stopped
  std::vector<bool> is_data; // which input bytes were handed out as body bytes
};

// Outside the data, every CR is followed by LF and every LF follows a CR.
bool crlf_only(std::string_view all, const outcome& o) {
  auto framing = [&](std::size_t i) { return i < o.consumed && !o.is_data[i]; };
  for (std::size_t i = 0; i < o.consumed; ++i) {
    if (!framing(i)) continue;
    if (all[i] == '\r' && !(framing(i + 1) && all[i + 1] == '\n')) return false;
    if (all[i] == '\n' && !(i > 0 && framing(i - 1) && all[i - 1] == '\r')) return false;
  }
  return true;
}

outcome decode(std::string_view all, const std::vector<std::size_t>& ends, std::uint64_t max) {
  http::chunked_decoder d;
  outcome o;
  o.is_data.assign(all.size(), false);
  std::size_t from = 0;
  for (std::size_t to : ends) {
    std::string_view in = all.substr(from, to - from);
    for (;;) {
      std::string_view before = in, out;
      http::body_status st = d.next(in, out, max);
      fuzz::check(in.data() >= before.data() && in.data() + in.size() == before.data() + before.size(),
                  "the reader did not consume from the front");
      if (st == http::body_status::data) {
        fuzz::check(!out.empty() || max == 0, "data without bytes");
        fuzz::check(out.size() <= max, "more data than asked for");
        fuzz::check(out.empty() || (out.data() >= before.data() && out.data() + out.size() <= in.data()),
                    "data outside the consumed input");
        o.data.append(out);
        for (std::size_t i = 0; i < out.size(); ++i) o.is_data[static_cast<std::size_t>(out.data() - all.data()) + i] = true;
        continue;
      }
      if (st == http::body_status::more) {
        fuzz::check(in.empty(), "more asked for with input left");
        break;
      }
      o.status = st;
      o.consumed = static_cast<std::size_t>(in.data() - all.data());
      fuzz::check(d.ended() == (st == http::body_status::done), "ended() disagrees");
      // The outcome is final: more input changes nothing.
      std::string_view tail = all.substr(o.consumed), ignored;
      fuzz::check(d.next(tail, ignored, max) == st, "a final outcome changed");
      return o;
    }
    from = to;
  }
  o.consumed = all.size();
  fuzz::check(!d.ended(), "ended() without done");
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // An exact-size heap copy, so that ASan sees a read past the end.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), bytes, size);
  std::string_view data(copy.get(), size);

  fuzz::rng r(data);
  constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t maxes[] = {unlimited, 1, 3, 4096};
  std::uint64_t max = maxes[r.below(4)];

  const outcome whole = decode(data, {size}, unlimited);
  if (whole.status == http::body_status::done) fuzz::check(crlf_only(data, whole), "a line ended without CR LF");
  auto same = [&](const outcome& o, const char* what) {
    fuzz::check(o.status == whole.status, what);
    fuzz::check(o.data == whole.data, what);
    if (whole.status == http::body_status::done) fuzz::check(o.consumed == whole.consumed, what);
  };

  same(decode(data, {size}, max), "a bound on each read changes the body");
  for (std::size_t cut : fuzz::cuts(data, 256)) same(decode(data, {cut, size}, max), "a split changes the body");
  if (size <= 8192) {
    std::vector<std::size_t> each;
    for (std::size_t i = 1; i <= size; ++i) each.push_back(i);
    same(decode(data, each, max), "byte by byte changes the body");
  }
  return 0;
}
