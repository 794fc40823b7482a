// The compressing encoder: text -> token ids with a model's merges applied in
// the order training learned them (pairs/learned_order.h).
//
// Clusters map to base ids exactly as encode() maps them (unknown clusters
// take the id of "oov"); then the merges run in learned order. Nothing is
// printed. Immutable once built: encode() may run in any number of threads
// at once on one encoder, each call owning its working state.
#ifndef TAVREL_CODEC_LEARNED_ENCODER_H_
#define TAVREL_CODEC_LEARNED_ENCODER_H_

#include <string_view>
#include <vector>

#include "codec/encoder.h"
#include "model/record.h"
#include "pairs/learned_order.h"

namespace tavrel {

class LearnedEncoder {
 public:
  explicit LearnedEncoder(Record record);

  // From the bytes of a model file; fails with a model-file decoding error
  // when they are not one.
  static LearnedEncoder from_model_bytes(std::string_view bytes);

  // REQUIRES: `text` is well-formed UTF-8. Throws MissingOov.
  std::vector<TokenId> encode(std::string_view text) const;

  const Record& record() const { return record_; }

 private:
  Record record_;
  LearnedOrder order_;
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_LEARNED_ENCODER_H_
