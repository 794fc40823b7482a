// The ids of encode() for the corpus tools, printing nothing: a model held
// once, then encode(text) from any number of threads at once.
#ifndef TAVREL_CODEC_EXACT_ENCODER_H_
#define TAVREL_CODEC_EXACT_ENCODER_H_

#include <string_view>
#include <vector>

#include "codec/encoder.h"
#include "model/record.h"

namespace tavrel {

class ExactEncoder {
 public:
  explicit ExactEncoder(Record record) : record_(std::move(record)) {}

  // From the bytes of a model file; fails with a model-file decoding error
  // when they are not one.
  static ExactEncoder from_model_bytes(std::string_view bytes);

  // The ids encode() gives for `text`. REQUIRES: `text` is well-formed
  // UTF-8. Throws MissingOov.
  std::vector<TokenId> encode(std::string_view text) const;

  const Record& record() const { return record_; }

 private:
  Record record_;
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_EXACT_ENCODER_H_
