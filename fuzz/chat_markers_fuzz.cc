// Feeds any bytes, read as training reads them, to the chat-marker rule and
// to encoding as training reads (text/chat_markers.h,
// codec/training_reads.h).
//
// Checked for every input:
//   - the text read is chunk_text's, holds no marker, and each of its bytes
//     maps back to itself in the text, or a replaced "^" to a whole marker;
//   - with a small model, the ids of encode_as_trained are those of the
//     text read, with offsets or without, and the token bounds tile the
//     text, never cutting a marker.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "codec/learned_encoder.h"
#include "codec/training_reads.h"
#include "text/chat_markers.h"
#include "text/utf8.h"

namespace {

using namespace tavrel;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "chat_markers_fuzz: %s\n", what);
  std::abort();
}

// "oov" 0, "<" 1, "|" 2, "^" 3, "a" 4; merges (1, 2) -> 5, (3, 4) -> 6.
const LearnedEncoder& encoder() {
  static const LearnedEncoder made = [] {
    Record record;
    record.insert_text("oov", 0);
    record.insert_token(0, "");
    const std::string_view clusters[] = {"<", "|", "^", "a"};
    for (TokenId id = 1; id <= 4; ++id) {
      record.insert_text(std::string(clusters[id - 1]), id);
      record.insert_token(id, std::string(clusters[id - 1]));
    }
    record.insert_merge({1, 2}, 5);
    record.insert_token(5, "<|");
    record.insert_merge({3, 4}, 6);
    record.insert_token(6, "^a");
    return LearnedEncoder(std::move(record));
  }();
  return made;
}

bool is_marker(std::string_view text) { return text == kStartMarkerText || text == kEndMarkerText; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = decode_utf8_lossy(bytes);
  const MarkerFreeText read(text);
  if (read.read() != chunk_text(bytes)) finding("the text read is not chunk_text's");
  if (read.read().find(kStartMarkerText) != std::string_view::npos ||
      read.read().find(kEndMarkerText) != std::string_view::npos) {
    finding("the text read holds a marker");
  }

  std::vector<std::size_t> offsets(read.read().size() + 1);
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
  read.to_text_offsets(offsets);
  if (offsets.back() != text.size()) finding("the last offset is not the text's end");
  std::size_t marker = 0;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    const std::string_view stands_for =
        std::string_view(text).substr(offsets[i], offsets[i + 1] - offsets[i]);
    const bool replaced = marker < read.markers().size() && read.markers()[marker].in_result == i;
    if (replaced ? !is_marker(stands_for) : stands_for != read.read().substr(i, 1)) {
      finding("a byte of the text read does not map back to what it stands for");
    }
    marker += replaced;
  }
  if (marker != read.markers().size()) finding("a replaced marker was not met");

  const std::vector<TokenId> ids = encode_as_trained(encoder(), text);
  if (ids != encoder().encode(read.read())) finding("the ids are not those of the text read");
  std::vector<TokenId> with_offsets;
  std::vector<std::size_t> bounds;
  encode_bounds_as_trained(encoder(), text, with_offsets, bounds);
  if (with_offsets != ids) finding("the ids with offsets differ");
  if (bounds.size() != ids.size() + 1 || bounds.front() != 0 || bounds.back() != text.size()) {
    finding("the token bounds do not tile the text");
  }
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (bounds[i] > bounds[i + 1]) finding("the token bounds fall");
  }
  for (const ReplacedMarker& m : read.markers()) {
    for (std::size_t at : bounds) {
      if (at > m.in_text && at < m.in_text + m.size) finding("a token bound cuts a marker");
    }
  }
  return 0;
}
