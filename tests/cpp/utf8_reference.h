// An independent UTF-8 decoder, slow and plain, written from the definition:
// it shares no code with text/utf8.cc, so the core test and the fuzz target
// check the fast decoder against it.
//
// A lead byte announces a sequence length by its high bits; the bytes seen so
// far form a prefix of a well-formed sequence when some completion with
// continuation bytes gives a scalar value of that length (not overlong, not a
// surrogate, at most U+10FFFF). The maximal subpart at an ill-formed position
// is the longest such prefix, at least one byte, and becomes one U+FFFD.
#ifndef TAVREL_TESTS_CPP_UTF8_REFERENCE_H_
#define TAVREL_TESTS_CPP_UTF8_REFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace tavrel {

// The decoded text, and the first error as check_utf8 reports it.
struct ReferenceDecoding {
  std::string text;
  Utf8Check check;
};

namespace utf8_reference {

struct Step {
  std::size_t length;  // bytes of the well-formed sequence, or of the subpart
  bool well_formed;
  bool cut;  // the input ends inside a viable prefix
};

inline int announced_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0b110) return 2;
  if ((lead >> 4) == 0b1110) return 3;
  if ((lead >> 3) == 0b11110) return 4;
  return 0;  // a continuation byte or F8..FF
}

// Whether a sequence of `length` bytes whose first `known` bytes carry the
// payload bits `bits` can still become a well-formed sequence.
inline bool viable(std::uint32_t bits, int known, int length) {
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  static constexpr std::uint32_t kMax[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
  int missing = 6 * (length - known);
  std::uint32_t low = bits << missing;
  std::uint32_t high = low | ((std::uint32_t{1} << missing) - 1);
  if (high < kMin[length] || low > kMax[length]) return false;
  // The interval [low, high] must not lie wholly among the surrogates.
  return !(low >= 0xD800 && high <= 0xDFFF);
}

inline Step step(const unsigned char* p, std::size_t n) {
  int length = announced_length(p[0]);
  if (length == 0) return {1, false, false};
  if (length == 1) return {1, true, false};
  std::uint32_t bits = p[0] & (0x7Fu >> length);
  if (!viable(bits, 1, length)) return {1, false, false};
  for (int k = 1; k < length; ++k) {
    if (static_cast<std::size_t>(k) >= n) return {static_cast<std::size_t>(k), false, true};
    if ((p[k] & 0xC0) != 0x80) return {static_cast<std::size_t>(k), false, false};
    std::uint32_t next = (bits << 6) | (p[k] & 0x3Fu);
    if (!viable(next, k + 1, length)) return {static_cast<std::size_t>(k), false, false};
    bits = next;
  }
  return {static_cast<std::size_t>(length), true, false};
}

}  // namespace utf8_reference

inline ReferenceDecoding reference_decode_utf8(std::string_view bytes) {
  ReferenceDecoding out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    utf8_reference::Step step = utf8_reference::step(p + i, bytes.size() - i);
    if (step.well_formed) {
      out.text.append(bytes.substr(i, step.length));
    } else {
      if (out.check.valid) out.check = {false, i, step.cut ? 0 : step.length};
      out.text.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  if (out.check.valid) out.check.valid_up_to = bytes.size();
  return out;
}

}  // namespace tavrel

#endif  // TAVREL_TESTS_CPP_UTF8_REFERENCE_H_
