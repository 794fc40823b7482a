#include "text/word_text.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace tavrel {
namespace {

#include "text/word_table.inc"

static_assert(std::size(kWordRanges) > 0);

// The code point that starts at `text[pos]` and its length in bytes.
// REQUIRES: `text` is well-formed UTF-8 and `pos` starts a code point.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {(char32_t{lead & 0x1Fu} << 6) | (byte(1) & 0x3Fu), 2};
  if (lead < 0xF0) {
    return {(char32_t{lead & 0x0Fu} << 12) | (char32_t{byte(1) & 0x3Fu} << 6) | (byte(2) & 0x3Fu),
            3};
  }
  return {(char32_t{lead & 0x07u} << 18) | (char32_t{byte(1) & 0x3Fu} << 12) |
              (char32_t{byte(2) & 0x3Fu} << 6) | (byte(3) & 0x3Fu),
          4};
}

}  // namespace

bool is_word_code_point(char32_t cp) {
  // The first range whose last code point is not below cp.
  const auto* range = std::lower_bound(std::begin(kWordRanges), std::end(kWordRanges), cp,
                                       [](const WordRange& r, char32_t c) { return r.last < c; });
  return range != std::end(kWordRanges) && range->first <= cp;
}

bool is_word_text(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [cp, length] = code_point_at(text, pos);
    if (!is_word_code_point(cp)) return false;
    pos += length;
  }
  return true;
}

}  // namespace tavrel
