#include "codec/learned_encoder.h"

#include "base/failure.h"
#include "codec/encoder.h"
#include "model/model_file.h"

namespace tavrel {

LearnedEncoder::LearnedEncoder(Record record)
    : record_(std::move(record)), order_(record_.merges()) {}

LearnedEncoder LearnedEncoder::from_model_bytes(std::string_view bytes) {
  return LearnedEncoder(parse_model(bytes));
}

std::vector<TokenId> LearnedEncoder::encode(std::string_view text) const {
  std::vector<TokenId> ids;
  try {
    ids = base_ids(record_, text);
  } catch (const Failure&) {
    // The one check of base_ids: an unknown cluster without "oov".
    throw MissingOov();
  }
  return order_.apply(std::move(ids));
}

}  // namespace tavrel
