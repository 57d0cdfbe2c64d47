/*
 * Checks the content type that sniff picks for a body, one of plain text, octet-stream or the font
 * type. A table of named cases fixes the outcomes, a second test fixes where examination stops,
 * and a sweep tries each control byte in short bodies. Bodies are mostly built with the same
 * greeting helper, so offsets in the cases include its "hello" prefix.
 */
#include "server/core/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::sniff;

constexpr std::string_view text = "text/plain; charset=utf-8";
constexpr std::string_view binary = "application/octet-stream";
constexpr std::string_view font = "application/vnd.ms-fontobject";

// Takes a view so that a path built with an explicit length keeps an embedded NUL; a bare literal
// would end there.
std::string greeting(std::string_view path) { return "hello" + std::string(path); }

TEST(sniff, outcomes) {
  struct row {
    std::string body;
    std::string_view type;
    const char* why;
  };
  // Puts the signature at its offset: 5 bytes of "hello", 1 slash and 28 fillers make 34, so L and
  // P become the 35th and 36th bytes.
  const std::string a28(28, 'a');
  const row rows[] = {
      {"", text, "nothing to examine"},
      {greeting("/"), text, "the plain greeting"},
      {greeting(std::string("/\0", 2)), binary, "NUL, from /%00"},
      {greeting("/" + a28 + "LP"), font, "36 bytes, LP at 35 and 36"},
      {greeting("/" + a28 + "LQ"), text, "the same with LQ"},
      {greeting("/" + a28 + "L"), text, "35 bytes: too short for the signature"},
      {greeting("/" + a28 + "LPx"), font, "longer bodies still carry it"},
      {greeting("/" + a28 + "lp"), text, "the signature is case-sensitive"},
      {greeting("/" + a28 + std::string("LP\0", 3)), font, "the signature wins over binary bytes"},
      {greeting("/a\x1b[0m"), text, "ESC counts as text"},
      {greeting("/\x7f"), text, "DEL counts as text"},
      {greeting("/caf\xc3\xa9\xff\x80"), text, "bytes above 0x7F count as text"},
      {greeting("/\t\n\x0c\r"), text, "tab, LF, FF and CR are text"},
      {greeting("/\x0b"), binary, "VT is binary"},
      {greeting("/\x08"), binary, "top of the low run"},
      {greeting("/\x0e"), binary, "SO"},
      {greeting("/\x1a"), binary, "top of the middle run"},
      {greeting("/\x1c"), binary, "FS"},
      {greeting("/\x1f"), binary, "US"},
  };
  for (const row& r : rows) EXPECT_EQ(sniff(r.body), r.type) << r.why;
}

TEST(sniff, examines_only_the_first_512_bytes) {
  // 5 + 1 + 506 = 512, so the last filler sits at offset 511 and an appended byte at offset 512.
  std::string body = greeting("/" + std::string(506, 'a'));  // 512 bytes of text
  ASSERT_EQ(body.size(), 512u);
  EXPECT_EQ(sniff(body + '\0'), text) << "a NUL at offset 512 is past the examined bytes";
  body[511] = '\x01';
  EXPECT_EQ(sniff(body), binary) << "the last examined byte still counts";
}

// Every byte below 0x20 at every offset of bodies of 1 to 24 bytes (short, two words, more),
// among neighbours that are text below 0x20 or above 0x7F: no offset or neighbour hides a binary
// byte or invents one.
TEST(sniff, every_low_byte_at_every_offset) {
  // Leaves tab, LF, FF, CR and ESC (0x09, 0x0A, 0x0C, 0x0D, 0x1B) as the text bytes below 0x20.
  auto is_binary = [](unsigned char c) { return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || c >= 0x1C; };
  // Stopping at 24 keeps bodies shorter than the 36 bytes the font signature needs, so only text
  // or binary can result.
  for (std::size_t len = 1; len <= 24; ++len) {
    for (char fill : {'a', '\x80', '\xff', '\t', '\x1b'}) {
      for (std::size_t at = 0; at < len; ++at) {
        for (int c = 0; c < 0x20; ++c) {
          std::string body(len, fill);
          body[at] = static_cast<char>(c);
          EXPECT_EQ(sniff(body), is_binary(static_cast<unsigned char>(c)) ? binary : text)
              << "byte " << c << " at " << at << " of " << len << " among "
              << static_cast<int>(static_cast<unsigned char>(fill));
        }
      }
    }
  }
}

}  // namespace
