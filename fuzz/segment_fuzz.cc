// Feeds any bytes through lossy UTF-8 decoding and grapheme segmentation, the
// road every chunk of training input and every encoded text takes.
//
// Checked for every input:
//   - decode_utf8_lossy equals a slow reference decoder written from the
//     definition (tests/cpp/utf8_reference.h), which shares no code with the
//     fast one;
//   - check_utf8 agrees with the reference on validity, on the length of the
//     valid prefix and on the length of the ill-formed subpart there;
//   - the decoded text is valid UTF-8 and decoding it again changes nothing;
//   - for_each_grapheme yields non-empty clusters, each valid UTF-8 on its
//     own, that concatenate back to the decoded text; walking the text with
//     next_grapheme_end alone (no ASCII shortcut) gives the same clusters;
//     and each cluster segmented on its own is one cluster (breaks depend on
//     nothing before the start of a cluster);
//   - the ids of the clusters (ClusterIds, with its caches, as training maps
//     its input) are those of looking every cluster up on its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"
#include "text/grapheme.h"
#include "text/utf8.h"
#include "train/input.h"
#include "utf8_reference.h"

namespace tavrel {
namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "segment_fuzz: %s\n", what);
  std::abort();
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
  ReferenceDecoding reference = reference_decode_utf8(input);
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

  // Training gives each new cluster the next id; the text twice over, so the
  // second half maps through what the first half added.
  Record record;
  record.reserve_oov();
  const std::string twice = decoded + decoded;
  const std::vector<TokenId> ids = chunk_ids(twice, record);
  const std::string mapped = chunk_text(twice);  // markers replaced
  const std::vector<std::string_view> all = clusters_of(mapped);
  if (ids.size() != all.size()) finding("not one id per cluster");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (record.id_of(all[i]) != std::optional<TokenId>(ids[i])) finding("a cluster has another id");
  }
  return 0;
}
