// The compressing encoder: text -> token ids with a model's merges applied in
// the order training learned them (pairs/learned_order.h).
//
// Clusters map to base ids exactly as encode() maps them (unknown clusters
// take the id of "oov"), except in a model with byte fallback, where an
// unknown cluster takes the ids of its UTF-8 bytes so that every text
// round-trips; then the merges run in learned order. Nothing is
// printed. Immutable once built: encode() may run in any number of threads
// at once on one encoder, each call owning its working state.
#ifndef TAVREL_CODEC_LEARNED_ENCODER_H_
#define TAVREL_CODEC_LEARNED_ENCODER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/encoder.h"
#include "codec/token_spans.h"
#include "model/record.h"
#include "model/special_tokens.h"
#include "pairs/learned_order.h"

namespace tavrel {

class LearnedEncoder {
 public:
  explicit LearnedEncoder(Record record);

  // From the bytes of a model file; fails with a model-file decoding error
  // when they are not one.
  static LearnedEncoder from_model_bytes(std::string_view bytes);

  // REQUIRES: `text` is well-formed UTF-8. Fails with kMissingOovText
  // (encoder.h; never with byte fallback), or of the limit kind for a text
  // of more than about four billion base ids.
  std::vector<TokenId> encode(std::string_view text) const { return merge(base_ids(text)); }

  // The two steps of encode(): the base ids of `text`, then their merges.
  std::vector<TokenId> base_ids(std::string_view text) const { return corpus_base_ids()(text); }
  // The base ids of many texts in turn (documents), on one thread.
  CorpusBaseIds corpus_base_ids() const {
    return CorpusBaseIds(record_, byte_ids_ ? &*byte_ids_ : nullptr);
  }
  // REQUIRES: `ids` as base_ids() gives them (or any sequence of ids when
  // no id that base_ids() may give is a merged one).
  std::vector<TokenId> merge(std::vector<TokenId> ids) const {
    return base_ids_merged_ ? order_.apply(std::move(ids))
                            : order_.apply_to_base_ids(std::move(ids));
  }

  // The ids of the documents text[0:ends[0]], text[ends[0]:ends[1]], ...,
  // each encoded alone (no cluster and no merge crosses an edge), appended
  // to `ids`, and the offset in `ids` where each ends, appended to
  // `token_ends`. REQUIRES: `ends` rise to text.size(), each at the start of
  // a UTF-8 sequence.
  void encode_documents(std::string_view text, std::span<const std::size_t> ends,
                        std::vector<TokenId>& ids, std::vector<std::uint64_t>& token_ends) const;

  // Whether an unknown cluster takes the ids of its bytes.
  bool byte_fallback() const { return byte_ids_.has_value(); }
  const std::optional<ByteTokenIds>& byte_ids() const { return byte_ids_; }
  // The merges in learned order; order().plain() says whether a text may
  // be cut where no merge crosses (codec/document_cuts.h).
  const LearnedOrder& order() const { return order_; }

  const Record& record() const { return record_; }
  const TokenSpans& spans() const { return spans_; }

 private:
  Record record_;
  LearnedOrder order_;
  TokenSpans spans_;
  std::optional<ByteTokenIds> byte_ids_;
  // In a plain model, an id that no merge holds and no text gives: placed
  // between documents, it cuts them apart as well as encoding each alone.
  std::optional<TokenId> separator_;
  // Whether some id that base_ids() may give (of a cluster, "oov", a byte)
  // is also the result of a merge: then merge() looks for merged ids first.
  bool base_ids_merged_;
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_LEARNED_ENCODER_H_
