/*
 * Parses a model into an encoder and leaves merging to encode_ids.
 */
#include "codec/exact_encoder.h"

#include "model/model_file.h"

namespace tavrel {

ExactEncoder ExactEncoder::from_model_bytes(std::string_view bytes) {
  return ExactEncoder(parse_model(bytes));
}

std::vector<TokenId> ExactEncoder::merge(std::vector<TokenId> ids) const {
  // Fewer than two ids come back unchanged.
  return encode_ids(record_, std::move(ids));
}

}  // namespace tavrel
