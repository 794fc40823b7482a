#include "text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "utf8_reference.h"

namespace tavrel {
namespace {

using namespace std::string_view_literals;

// U+FFFD, to keep the expected texts readable.
#define R "\xEF\xBF\xBD"

std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char byte : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

struct Case {
  std::string_view input;
  std::string_view decoded;
  std::size_t valid_up_to;   // == input.size() when the input is valid
  std::size_t error_length;  // 0: absent (the input ends inside a sequence)
};

const Case kCases[] = {
    // Well-formed, including the bounds of each length.
    {"", "", 0, 0},
    {"a\0b"sv, "a\0b"sv, 3, 0},
    {"\x7F\xC2\x80\xDF\xBF", "\x7F\xC2\x80\xDF\xBF", 5, 0},
    {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF",
     "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", 12, 0},
    {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 8, 0},
    {"\xE2\x82\xAC", "\xE2\x82\xAC", 3, 0},
    // The text ends inside an otherwise valid sequence: one U+FFFD, length absent.
    {"a\xE2\x82", "a" R, 1, 0},
    {"\xC3", R, 0, 0},
    {"\xE0", R, 0, 0},
    {"\xF0\x9F\x98", R, 0, 0},
    // The euro sign cut in two: the tail on its own is a lone continuation byte.
    {"x\xE2\x82", "x" R, 1, 0},
    {"\xAC"
     "y",
     R "y", 0, 1},
    // Truncated sequences followed by more text.
    {"a\xFF", "a" R, 1, 1},
    {"\xC3"
     "A",
     R "A", 0, 1},
    {"\xE2\x82"
     "A",
     R "A", 0, 2},
    {"\xF0\x9F"
     "A",
     R "A", 0, 2},
    {"\xF0\x9F\x98"
     "A",
     R "A", 0, 3},
    {"\xF0\x9F\x98\xF0\x9F\x98\x80", R "\xF0\x9F\x98\x80", 0, 3},
    // Surrogates: ED A0..BF is never a prefix, so each byte is replaced alone.
    {"\xED\xA0\x80", R R R, 0, 1},
    {"\xED\xBF\xBF", R R R, 0, 1},
    {"\xED\xA0", R R, 0, 1},
    // Overlong forms.
    {"\xC0\x80", R R, 0, 1},
    {"\xC1\xBF", R R, 0, 1},
    {"\xE0\x80\x80", R R R, 0, 1},
    {"\xE0\x9F\xBF", R R R, 0, 1},
    {"\xE0\x80", R R, 0, 1},
    {"\xF0\x80\x80\x80", R R R R, 0, 1},
    {"\xF0\x8F\xBF\xBF", R R R R, 0, 1},
    // Above U+10FFFF.
    {"\xF4\x90\x80\x80", R R R R, 0, 1},
    {"\xF4\x90", R R, 0, 1},
    {"\xF5\x80\x80\x80", R R R R, 0, 1},
    {"\xF7\xBF\xBF\xBF", R R R R, 0, 1},
    {"\xFE\xFF", R R, 0, 1},
    // Lone continuation bytes.
    {"\x80", R, 0, 1},
    {"a\xBF\x80"
     "b",
     "a" R R "b", 1, 1},
    // 5- and 6-byte forms of the old definition.
    {"\xF8\x88\x80\x80\x80", R R R R R, 0, 1},
    {"\xFC\x84\x80\x80\x80\x80", R R R R R R, 0, 1},
    // Mixed: valid text between errors is kept.
    {"\xE2\x82\xAC\xE2\x82\xE2\x82\xAC\xC3", "\xE2\x82\xAC" R "\xE2\x82\xAC" R, 3, 2},
};

TEST(Utf8Test, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(hex(c.input));
    EXPECT_EQ(hex(decode_utf8_lossy(c.input)), hex(c.decoded));
    Utf8Check check = check_utf8(c.input);
    EXPECT_EQ(check.valid, c.valid_up_to == c.input.size());
    EXPECT_EQ(check.valid_up_to, c.valid_up_to);
    EXPECT_EQ(check.error_length, c.error_length);
  }
}

TEST(Utf8Test, DecodeIntoAppends) {
  std::string out = "kept";
  decode_utf8_lossy_into("a\xFF", out);
  EXPECT_EQ(out, "kepta" R);
}

// Errors and multi-byte characters at every position around the 16-byte
// steps of the ASCII scan.
TEST(Utf8Test, ErrorsAroundAsciiBlocks) {
  for (std::size_t offset = 0; offset < 40; ++offset) {
    SCOPED_TRACE(offset);
    std::string ascii(offset, 'x');
    std::string tail(20, 'y');
    Utf8Check bad = check_utf8(ascii + "\xFF" + tail);
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.valid_up_to, offset);
    EXPECT_EQ(decode_utf8_lossy(ascii + "\xFF" + tail), ascii + R + tail);
    std::string good = ascii + "\xF0\x9F\x98\x80" + tail;
    EXPECT_TRUE(check_utf8(good).valid);
    EXPECT_EQ(decode_utf8_lossy(good), good);
    Utf8Check cut = check_utf8(ascii + "\xF0\x9F\x98");
    EXPECT_EQ(cut.valid_up_to, offset);
    EXPECT_EQ(cut.error_length, 0u);
  }
}

// Builds inputs from the bytes where decoders go wrong: bounds of the lead
// and continuation ranges, runs of ASCII, and whole valid characters.
std::string random_input(std::mt19937& rng) {
  static const unsigned char kBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                         0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                         0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFC, 0xFF};
  std::uniform_int_distribution<int> kind(0, 9);
  std::size_t max_length = rng() % 8 == 0 ? 200 : 24;
  std::size_t length = std::uniform_int_distribution<std::size_t>(0, max_length)(rng);
  std::string out;
  while (out.size() < length) {
    switch (kind(rng)) {
      case 0:
      case 1:
      case 2:
        out += kBytes[rng() % sizeof(kBytes)];
        break;
      case 3:
        out += static_cast<char>(rng() & 0xFF);
        break;
      case 4:
        out.append(rng() % 20, 'a');
        break;
      default: {
        // A valid character or its first bytes.
        static const std::string_view kChars[] = {
            "\xC3\xA9",         "\xE2\x82\xAC",     "\xED\x9F\xBF", "\xEF\xBF\xBD",
            "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xE0\xA0\x80", "\xF0\x90\x80\x80"};
        std::string_view c = kChars[rng() % std::size(kChars)];
        out.append(c.substr(0, rng() % 4 == 0 ? rng() % c.size() : c.size()));
      }
    }
  }
  return out;
}

TEST(Utf8Test, MatchesReferenceOnRandomInput) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 100000; ++round) {
    std::string input = random_input(rng);
    ReferenceDecoding reference = reference_decode_utf8(input);
    Utf8Check check = check_utf8(input);
    std::string decoded = decode_utf8_lossy(input);
    if (decoded != reference.text || check.valid_up_to != reference.check.valid_up_to ||
        check.error_length != reference.check.error_length ||
        check.valid != reference.check.valid) {
      ADD_FAILURE() << "input " << hex(input) << "\n  decoded   " << hex(decoded)
                    << "\n  reference " << hex(reference.text) << "\n  valid_up_to "
                    << check.valid_up_to << " vs " << reference.check.valid_up_to
                    << ", error_length " << check.error_length << " vs "
                    << reference.check.error_length;
      return;
    }
  }
}

}  // namespace
}  // namespace tavrel
