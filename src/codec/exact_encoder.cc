#include "codec/exact_encoder.h"

#include "model/model_file.h"

namespace tavrel {

ExactEncoder ExactEncoder::from_model_bytes(std::string_view bytes) {
  return ExactEncoder(parse_model(bytes));
}

std::vector<TokenId> ExactEncoder::encode(std::string_view text) const {
  return encode_ids(record_, base_ids_or_missing_oov(record_, text));
}

}  // namespace tavrel
