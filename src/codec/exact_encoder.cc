#include "codec/exact_encoder.h"

#include "base/failure.h"
#include "model/model_file.h"

namespace tavrel {

ExactEncoder ExactEncoder::from_model_bytes(std::string_view bytes) {
  return ExactEncoder(parse_model(bytes));
}

std::vector<TokenId> ExactEncoder::encode(std::string_view text) const {
  std::vector<TokenId> ids;
  try {
    ids = base_ids(record_, text);
  } catch (const Failure&) {
    // The one check of base_ids: an unknown cluster without "oov".
    throw MissingOov();
  }
  return encode_ids(record_, std::move(ids));
}

}  // namespace tavrel
