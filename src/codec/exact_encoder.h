// The ids of encode() for the corpus tools, printing nothing: a model held
// once, then encode(text) from any number of threads at once.
#ifndef TAVREL_CODEC_EXACT_ENCODER_H_
#define TAVREL_CODEC_EXACT_ENCODER_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codec/encoder.h"
#include "codec/token_spans.h"
#include "model/record.h"

namespace tavrel {

class ExactEncoder {
 public:
  explicit ExactEncoder(Record record) : record_(std::move(record)), spans_(record_) {}

  // From the bytes of a model file; fails with a model-file decoding error
  // when they are not one.
  static ExactEncoder from_model_bytes(std::string_view bytes);

  // The ids encode() gives for `text`. REQUIRES: `text` is well-formed
  // UTF-8. Fails with kMissingOovText (encoder.h), of the missing-oov kind.
  std::vector<TokenId> encode(std::string_view text) const { return merge(base_ids(text)); }

  // The two steps of encode(): the base ids of `text`, then their merges.
  std::vector<TokenId> base_ids(std::string_view text) const { return corpus_base_ids()(text); }
  // The base ids of many texts in turn (documents), on one thread.
  CorpusBaseIds corpus_base_ids() const { return CorpusBaseIds(record_, nullptr); }
  std::vector<TokenId> merge(std::vector<TokenId> ids) const;

  // The ids of the documents text[0:ends[0]], text[ends[0]:ends[1]], ...,
  // each encoded alone, appended as encode_each_document() does.
  void encode_documents(std::string_view text, std::span<const std::size_t> ends,
                        std::vector<TokenId>& ids, std::vector<std::uint64_t>& token_ends) const {
    encode_each_document(*this, text, ends, ids, token_ends);
  }

  // Unknown clusters always take the id of "oov" here, byte tokens or not.
  bool byte_fallback() const { return false; }

  const Record& record() const { return record_; }
  const TokenSpans& spans() const { return spans_; }

 private:
  Record record_;
  TokenSpans spans_;
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_EXACT_ENCODER_H_
