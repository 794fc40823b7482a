#include "text/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tavrel {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// Index of the first byte of `word` with its high bit set; `mask` is
// word & kHighBits and not zero. Bytes are numbered in memory order.
int first_high_byte(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::countr_zero(mask) >> 3;
  } else {
    return std::countl_zero(mask) >> 3;
  }
}

bool is_continuation(unsigned char byte) { return (byte & 0b1100'0000) == 0b1000'0000; }

struct Prefix {
  std::size_t valid;         // leading bytes that are well-formed
  std::size_t error_length;  // maximal subpart there: 1..3, 0 if the input ends inside it
};

// Scans the longest well-formed prefix of p[0, n).
Prefix valid_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path: 16 bytes per step; on a non-ASCII byte, skip straight
    // to it.
    while (i + 16 <= n) {
      std::uint64_t lo = load64(p + i) & kHighBits;
      std::uint64_t hi = load64(p + i + 8) & kHighBits;
      if ((lo | hi) == 0) {
        i += 16;
        continue;
      }
      i += lo ? first_high_byte(lo) : 8 + first_high_byte(hi);
      break;
    }
    if (i == n) break;  // the fast path took the last bytes
    unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The second byte's range depends on the lead; it is what excludes
    // overlongs (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    // Later bytes are plain continuation bytes.
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0xC2) {
      return {i, 1};  // continuation byte, or C0/C1 (always overlong)
    } else if (lead < 0xE0) {
      length = 2;
    } else if (lead < 0xF0) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead < 0xF5) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return {i, 1};
    }
    if (i + 1 >= n) return {i, 0};
    if (p[i + 1] < low || p[i + 1] > high) return {i, 1};
    for (std::size_t k = 2; k < length; ++k) {
      if (i + k >= n) return {i, 0};
      if (!is_continuation(p[i + k])) return {i, k};
    }
    i += length;
  }
  return {n, 0};
}

}  // namespace

Utf8Check check_utf8(std::string_view bytes) {
  Prefix prefix = valid_prefix(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return {prefix.valid == bytes.size(), prefix.valid, prefix.error_length};
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  decode_utf8_lossy_into(bytes, out);
  return out;
}

void decode_utf8_lossy_into(std::string_view bytes, std::string& out) {
  // Every ill-formed subpart of 1..3 bytes becomes the 3 bytes of U+FFFD, so
  // the output is never shorter than the input.
  out.reserve(out.size() + bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    Prefix prefix = valid_prefix(p + i, n - i);
    out.append(bytes.data() + i, prefix.valid);
    i += prefix.valid;
    if (i == n) break;
    out.append(kReplacement, 3);
    // An error length of 0 means the rest of the input is one cut-off
    // sequence.
    i = prefix.error_length ? i + prefix.error_length : n;
  }
}

}  // namespace tavrel
