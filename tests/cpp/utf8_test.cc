#include "text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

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
    {"\xAC" "y", R "y", 0, 1},
    // Truncated sequences followed by more text.
    {"a\xFF", "a" R, 1, 1},
    {"\xC3" "A", R "A", 0, 1},
    {"\xE2\x82" "A", R "A", 0, 2},
    {"\xF0\x9F" "A", R "A", 0, 2},
    {"\xF0\x9F\x98" "A", R "A", 0, 3},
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
    {"a\xBF\x80" "b", "a" R R "b", 1, 1},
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

// An independent decoder, slow and plain: it works with the code point
// ranges of each sequence length rather than with byte ranges.
class ReferenceDecoder {
 public:
  explicit ReferenceDecoder(std::string_view bytes) : bytes_(bytes) {}

  // Fills `text` and the first error like check_utf8 reports it.
  void run() {
    std::size_t i = 0;
    bool first_error = true;
    while (i < bytes_.size()) {
      std::size_t length = sequence_length(byte(i));
      if (length != 0 && i + length <= bytes_.size() && is_prefix(i, length, length)) {
        text.append(bytes_.substr(i, length));
        i += length;
        continue;
      }
      // The maximal subpart: the longest prefix of some well-formed sequence,
      // at least one byte.
      std::size_t subpart = 1;
      bool prefix_of_valid = false;
      for (std::size_t k = length > 0 ? length - 1 : 0; k >= 1; --k) {
        if (i + k <= bytes_.size() && is_prefix(i, k, length)) {
          subpart = k;
          prefix_of_valid = true;
          break;
        }
      }
      if (first_error) {
        first_error = false;
        valid_up_to = i;
        error_length = prefix_of_valid && i + subpart == bytes_.size() ? 0 : subpart;
      }
      text += R;
      i += subpart;
    }
    if (first_error) valid_up_to = bytes_.size();
  }

  std::string text;
  std::size_t valid_up_to = 0;
  std::size_t error_length = 0;

 private:
  unsigned byte(std::size_t i) const { return static_cast<unsigned char>(bytes_[i]); }

  // The length that a lead byte announces by its bit pattern, 0 if none.
  static std::size_t sequence_length(unsigned lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0b110) return 2;
    if ((lead >> 4) == 0b1110) return 3;
    if ((lead >> 3) == 0b11110) return 4;
    return 0;
  }

  // Whether the k bytes at i can begin the encoding, in `length` bytes, of a
  // code point that must be encoded in exactly `length` bytes (no overlong
  // form, no surrogate, nothing above U+10FFFF).
  bool is_prefix(std::size_t i, std::size_t k, std::size_t length) const {
    if (length == 0) return false;
    if (length == 1) return true;
    std::uint32_t value = byte(i) & (0x7F >> length);
    for (std::size_t j = 1; j < k; ++j) {
      if ((byte(i + j) & 0xC0) != 0x80) return false;
      value = (value << 6) | (byte(i + j) & 0x3F);
    }
    std::size_t missing_bits = 6 * (length - k);
    std::uint32_t low = value << missing_bits;
    std::uint32_t high = low | ((1u << missing_bits) - 1);
    const std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    const std::uint32_t kMax[] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
    low = std::max(low, kMin[length]);
    high = std::min(high, kMax[length]);
    if (low > high) return false;
    // The range must hold something other than surrogates.
    return !(low >= 0xD800 && high <= 0xDFFF);
  }

  std::string_view bytes_;
};

// Builds inputs from the bytes where decoders go wrong: bounds of the lead
// and continuation ranges, runs of ASCII, and whole valid characters.
std::string random_input(std::mt19937& rng) {
  static const unsigned char kBytes[] = {
      0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
      0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFC, 0xFF};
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
            "\xC3\xA9",         "\xE2\x82\xAC",     "\xED\x9F\xBF",     "\xEF\xBF\xBD",
            "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xE0\xA0\x80",     "\xF0\x90\x80\x80"};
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
    ReferenceDecoder reference(input);
    reference.run();
    Utf8Check check = check_utf8(input);
    std::string decoded = decode_utf8_lossy(input);
    if (decoded != reference.text || check.valid_up_to != reference.valid_up_to ||
        check.error_length != reference.error_length ||
        check.valid != (reference.valid_up_to == input.size())) {
      ADD_FAILURE() << "input " << hex(input) << "\n  decoded   " << hex(decoded)
                    << "\n  reference " << hex(reference.text) << "\n  valid_up_to "
                    << check.valid_up_to << " vs " << reference.valid_up_to << ", error_length "
                    << check.error_length << " vs " << reference.error_length;
      return;
    }
  }
}

}  // namespace
}  // namespace tavrel
