// UTF-8 validation and lossy decoding.
//
// Ill-formed input is replaced the way the Unicode Standard recommends
// (substitution of maximal subparts, as WHATWG and CPython's "replace" do):
// at a position where no well-formed sequence starts, the longest prefix of a
// well-formed sequence found there (at least one byte) becomes one U+FFFD.
// Surrogates (ED A0..BF) and overlong forms (C0, C1, E0 80..9F, F0 80..8F)
// and anything above U+10FFFF (F4 90.., F5..FF) are ill-formed.
#ifndef TAVREL_TEXT_UTF8_H_
#define TAVREL_TEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

struct Utf8Check {
  bool valid = true;
  std::size_t valid_up_to = 0;   // leading bytes that are valid UTF-8
  std::size_t error_length = 0;  // 1..3: length of the invalid sequence there;
                                 // 0: the text ends inside an otherwise valid sequence
};

Utf8Check check_utf8(std::string_view bytes);

// Well-formed text with every maximal ill-formed subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// Same, appending to `out` (no allocation when `out` has the capacity).
void decode_utf8_lossy_into(std::string_view bytes, std::string& out);

}  // namespace tavrel

#endif  // TAVREL_TEXT_UTF8_H_
