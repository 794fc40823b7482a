#include "codec/learned_encoder.h"

#include "codec/encoder.h"
#include "model/model_file.h"

namespace tavrel {

LearnedEncoder::LearnedEncoder(Record record)
    : record_(std::move(record)),
      order_(record_.merges()),
      spans_(record_),
      byte_ids_(byte_token_ids(record_)) {}

LearnedEncoder LearnedEncoder::from_model_bytes(std::string_view bytes) {
  return LearnedEncoder(parse_model(bytes));
}

}  // namespace tavrel
