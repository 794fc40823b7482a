// Feeds any bytes through lossy UTF-8 decoding and grapheme segmentation, the
// road every chunk of training input and every encoded text takes.
//
// Checked for every input:
//   - decode_utf8_lossy equals a slow reference decoder written from the
//     definition (below), which shares no code with the fast one;
//   - check_utf8 agrees with the reference on validity, on the length of the
//     valid prefix and on the length of the ill-formed subpart there;
//   - the decoded text is valid UTF-8 and decoding it again changes nothing;
//   - for_each_grapheme yields non-empty clusters, each valid UTF-8 on its
//     own, that concatenate back to the decoded text; walking the text with
//     next_grapheme_end alone (no ASCII shortcut) gives the same clusters;
//     and each cluster segmented on its own is one cluster (breaks depend on
//     nothing before the start of a cluster).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/grapheme.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "segment_fuzz: %s\n", what);
  std::abort();
}

// The reference decoder. A lead byte announces a sequence length by its high
// bits; the bytes seen so far form a prefix of a well-formed sequence when
// some completion with continuation bytes gives a scalar value of that length
// (not overlong, not a surrogate, at most U+10FFFF). The maximal subpart at
// an ill-formed position is the longest such prefix, at least one byte.
struct Step {
  std::size_t length;  // bytes of the well-formed sequence, or of the subpart
  bool well_formed;
  bool cut;            // the input ends inside a viable prefix
};

int announced_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0b110) return 2;
  if ((lead >> 4) == 0b1110) return 3;
  if ((lead >> 3) == 0b11110) return 4;
  return 0;  // a continuation byte or F8..FF
}

// Whether a sequence of `length` bytes whose first `known` bytes carry the
// payload bits `bits` can still become a well-formed sequence.
bool viable(std::uint32_t bits, int known, int length) {
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  static constexpr std::uint32_t kMax[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
  int missing = 6 * (length - known);
  std::uint32_t low = bits << missing;
  std::uint32_t high = low | ((std::uint32_t{1} << missing) - 1);
  if (high < kMin[length] || low > kMax[length]) return false;
  // The interval [low, high] must not lie wholly among the surrogates.
  return !(low >= 0xD800 && high <= 0xDFFF);
}

Step reference_step(const unsigned char* p, std::size_t n) {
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

struct Reference {
  std::string text;
  Utf8Check check;
};

Reference reference_decode(std::string_view bytes) {
  Reference out;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step step = reference_step(p + i, bytes.size() - i);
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

std::vector<std::string_view> clusters_of(std::string_view text) {
  std::vector<std::string_view> clusters;
  for_each_grapheme(text, [&](std::string_view cluster) { clusters.push_back(cluster); });
  return clusters;
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string decoded = decode_utf8_lossy(input);
  Reference reference = reference_decode(input);
  if (decoded != reference.text) finding("decoded text differs from the reference decoding");

  Utf8Check check = check_utf8(input);
  if (check.valid != reference.check.valid) finding("check_utf8 is wrong about validity");
  if (check.valid_up_to != reference.check.valid_up_to) finding("check_utf8 valid_up_to is wrong");
  if (!check.valid && check.error_length != reference.check.error_length) {
    finding("check_utf8 error_length is wrong");
  }
  if (check.valid != (decoded == input)) finding("valid input was changed by decoding");
  if (!check_utf8(decoded).valid) finding("decoded text is not valid UTF-8");
  if (decode_utf8_lossy(decoded) != decoded) finding("decoding the decoded text changed it");

  std::vector<std::string_view> clusters = clusters_of(decoded);
  std::string joined;
  for (std::string_view cluster : clusters) {
    if (cluster.empty()) finding("empty cluster");
    if (!check_utf8(cluster).valid) finding("a cluster splits a code point");
    joined.append(cluster);
    std::vector<std::string_view> alone = clusters_of(cluster);
    if (alone.size() != 1 || alone[0] != cluster) finding("a cluster alone segments differently");
  }
  if (joined != decoded) finding("clusters do not concatenate to the text");

  std::size_t pos = 0;
  for (std::string_view cluster : clusters) {
    std::size_t end = next_grapheme_end(decoded, pos);
    if (std::string_view(decoded).substr(pos, end - pos) != cluster) {
      finding("next_grapheme_end and for_each_grapheme disagree");
    }
    pos = end;
  }
  return 0;
}
