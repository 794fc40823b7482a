// Encoding a text as training reads it: each chat marker as "^"
// (text/chat_markers.h), so that the ids are those of the text training
// learned from. The public tokenizer encodes so; with offsets, the "^" of a
// marker spans the whole marker in the text.
#ifndef TAVREL_CODEC_TRAINING_READS_H_
#define TAVREL_CODEC_TRAINING_READS_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "model/record.h"
#include "text/chat_markers.h"

namespace tavrel {

// The ids of `text` (well-formed UTF-8) read as training reads it, with
// either corpus encoder (learned_encoder.h, exact_encoder.h).
template <class Encoder>
std::vector<TokenId> encode_as_trained(const Encoder& encoder, std::string_view text) {
  if (!has_marker(text)) return encoder.encode(text);
  const MarkerFreeText read(text);
  return encoder.encode(read.read());
}

// encode_as_trained's ids, and the bytes where its tokens meet in `text`:
// token i stands for bytes [bounds[i], bounds[i + 1]) of `text`, the "^" of
// a chat marker for the whole marker. Beside the ids, the work holds the
// base ids and one offset per token: no table per byte of the text.
template <class Encoder>
void encode_bounds_as_trained(const Encoder& encoder, std::string_view text,
                              std::vector<TokenId>& ids, std::vector<std::size_t>& bounds) {
  const MarkerFreeText read(text);
  std::vector<TokenId> base = encoder.base_ids(read.read());
  ids = encoder.merge(base);
  bounds =
      encoder.spans().bounds(encoder.record(), read.read(), base, ids, encoder.byte_fallback());
  read.to_text_offsets(bounds);
}

}  // namespace tavrel

#endif  // TAVREL_CODEC_TRAINING_READS_H_
