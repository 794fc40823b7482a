#include "text/grapheme.h"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace tavrel {
namespace {

#include "text/grapheme_table.inc"

// ASCII code points are read straight from the first block.
static_assert(kGraphemeBlockIndex[0] == 0 && kGraphemeBlockShift >= 7);

// What happens between two adjacent code points, by their break values.
enum Rule : std::uint8_t {
  kJoin,
  kBreak,
  kJoinAfterEmojiZwj,  // GB11: join if the left side ends in ExtPict Extend* ZWJ
                       // and the right code point is ExtPict
  kRegionalPair,       // GB12/13: join if the left RI run is odd
};

// UAX #29 rules GB3..GB999 of Unicode 15.0 for a pair of break values, in
// the order of precedence. GB1/GB2 (start and end of text) are the callers'.
constexpr Rule pair_rule(int left, int right) {
  auto in = [](int value, std::initializer_list<int> set) {
    for (int v : set) {
      if (v == value) return true;
    }
    return false;
  };
  if (left == kCR && right == kLF) return kJoin;                   // GB3
  if (in(left, {kCR, kLF, kControl})) return kBreak;               // GB4
  if (in(right, {kCR, kLF, kControl})) return kBreak;              // GB5
  if (left == kL && in(right, {kL, kV, kLV, kLVT})) return kJoin;  // GB6
  if (in(left, {kLV, kV}) && in(right, {kV, kT})) return kJoin;    // GB7
  if (in(left, {kLVT, kT}) && right == kT) return kJoin;           // GB8
  if (in(right, {kExtend, kZWJ})) return kJoin;                    // GB9
  if (right == kSpacingMark) return kJoin;                         // GB9a
  if (left == kPrepend) return kJoin;                              // GB9b
  // Extended_Pictographic only occurs with the break value Other.
  if (left == kZWJ && right == kOther) return kJoinAfterEmojiZwj;  // GB11
  if (left == kRegionalIndicator && right == kRegionalIndicator) {
    return kRegionalPair;  // GB12, GB13
  }
  return kBreak;  // GB999
}

constexpr auto kPairRules = [] {
  std::array<std::array<Rule, 16>, 16> rules{};
  for (int left = 0; left < 16; ++left) {
    for (int right = 0; right < 16; ++right) rules[left][right] = pair_rule(left, right);
  }
  return rules;
}();

constexpr bool is_continuation(unsigned char byte) { return (byte & 0b1100'0000) == 0b1000'0000; }

std::uint8_t property_of(char32_t cp) {
  return kGraphemeBlocks[(std::size_t{kGraphemeBlockIndex[cp >> kGraphemeBlockShift]}
                          << kGraphemeBlockShift) |
                         (cp & ((1u << kGraphemeBlockShift) - 1))];
}

// A code point's property byte and its length in bytes.
struct Decoded {
  std::uint8_t property;
  std::uint8_t length;  // 0 if the text ends inside it (never for well-formed text)
};

[[gnu::always_inline]] inline Decoded decode_at(const unsigned char* p, std::size_t i,
                                                std::size_t n) {
  unsigned char lead = p[i];
  if (lead < 0x80) return {kGraphemeBlocks[lead], 1};
  char32_t cp;
  if (lead < 0xE0) {
    if (i + 2 > n) return {kOther, 0};
    cp = (char32_t{lead & 0x1Fu} << 6) | (p[i + 1] & 0x3Fu);
    return {property_of(cp), 2};
  }
  if (lead < 0xF0) {
    if (i + 3 > n) return {kOther, 0};
    cp = (char32_t{lead & 0x0Fu} << 12) | (char32_t{p[i + 1] & 0x3Fu} << 6) | (p[i + 2] & 0x3Fu);
    return {property_of(cp), 3};
  }
  if (i + 4 > n) return {kOther, 0};
  cp = (char32_t{lead & 0x07u} << 18) | (char32_t{p[i + 1] & 0x3Fu} << 12) |
       (char32_t{p[i + 2] & 0x3Fu} << 6) | (p[i + 3] & 0x3Fu);
  if (cp > 0x10FFFF) cp = 0xFFFD;  // only reachable with ill-formed input
  return {property_of(cp), 4};
}

// Whether p[start, zwj) ends in ExtPict Extend*, looking backwards from the
// ZWJ at `zwj`. `start` is the start of the cluster: such a sequence never
// crosses a cluster boundary, since nothing breaks before Extend or ZWJ
// except a control, which is not ExtPict.
bool emoji_before(const unsigned char* p, std::size_t start, std::size_t zwj) {
  std::size_t end = zwj;
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && is_continuation(p[begin])) --begin;
    std::uint8_t property = decode_at(p, begin, end).property;
    if (property & kExtPict) return true;
    if ((property & kGraphemeBreakMask) != kExtend) return false;
    end = begin;
  }
  return false;
}

// The general case of next_grapheme_end: the state machine over property
// bytes. Kept out of line so that the ASCII path stays a leaf.
[[gnu::noinline]] std::size_t scan_cluster(const unsigned char* p, std::size_t n, std::size_t pos) {
  Decoded first = decode_at(p, pos, n);
  if (first.length == 0) return n;
  std::uint8_t left = first.property & kGraphemeBreakMask;
  std::size_t i = pos + first.length;
  // Within one cluster a run of regional indicators holds at most one pair:
  // the first RI × RI joins (the run before it is odd, as the cluster starts
  // at a boundary), any later one in the cluster breaks.
  bool regional_pair_seen = false;
  while (i < n) {
    Decoded next = decode_at(p, i, n);
    if (next.length == 0) return n;
    switch (kPairRules[left][next.property & kGraphemeBreakMask]) {
      case kJoin:
        break;
      case kBreak:
        return i;
      case kJoinAfterEmojiZwj:
        // U+200D is the only ZWJ; its three bytes end at i.
        if (!(next.property & kExtPict) || !emoji_before(p, pos, i - 3)) return i;
        break;
      case kRegionalPair:
        if (regional_pair_seen) return i;
        regional_pair_seen = true;
        break;
    }
    left = next.property & kGraphemeBreakMask;
    i += next.length;
  }
  return n;
}

}  // namespace

std::size_t grapheme_run_ends(std::string_view text, std::size_t pos, std::size_t* ends,
                              std::size_t capacity) {
  // The code point that breaks a cluster, decoded once, is the first of
  // the next.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t k = 0;
  Decoded first = decode_at(p, pos, n);
  if (first.length == 0) {
    ends[k++] = n;
    return k;
  }
  std::uint8_t left = first.property & kGraphemeBreakMask;
  std::size_t start = pos;
  std::size_t i = pos + first.length;
  bool regional_pair_seen = false;  // as in scan_cluster, per cluster
  while (i < n) {
    Decoded next = decode_at(p, i, n);
    if (next.length == 0) break;
    // Breaks and joins by a table read; the two rules that look further
    // are rare.
    const Rule rule = kPairRules[left][next.property & kGraphemeBreakMask];
    bool ends_here = rule == kBreak;
    if (rule == kJoinAfterEmojiZwj) [[unlikely]] {
      ends_here = !(next.property & kExtPict) || !emoji_before(p, start, i - 3);
    } else if (rule == kRegionalPair) [[unlikely]] {
      ends_here = regional_pair_seen;
      regional_pair_seen = true;
    }
    if (ends_here) {
      ends[k++] = i;
      if (k == capacity || p[i] < 0x80) return k;
      start = i;
      regional_pair_seen = false;
    }
    left = next.property & kGraphemeBreakMask;
    i += next.length;
  }
  ends[k++] = n;
  return k;
}

std::size_t next_grapheme_end(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (p[pos] < 0x80) {
    std::size_t next = pos + 1;
    if (next == n) return n;
    // Two ASCII code points: always a break, except CR LF (GB3..GB5, GB999).
    if (p[next] < 0x80) return p[pos] == '\r' && p[next] == '\n' ? next + 1 : next;
  }
  return scan_cluster(p, n, pos);
}

}  // namespace tavrel
