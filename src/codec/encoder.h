// Layer src/codec, above pairs and beside train (neither includes the
// other): the encoder of Data.encode (this file), the same ids printing
// nothing for the corpus tools (exact_encoder.h), the compressing encoder
// that applies the merges in learned order (learned_encoder.h), either of
// those two reading a text as training reads it (training_reads.h), where each
// token lies in its text (token_spans.h), where a long document may be cut
// keeping its ids (document_cuts.h), the decoder and the vocabulary view
// (decoder.h), each small.
//
// The encoder: text -> token ids with a model.
//
// Clusters map to base ids through unicode_lookup ("oov" for unknown ones,
// or their bytes' ids for the corpus encoders of a model with byte fallback).
// With two or more ids it prints three diagnostic lines, then merges while the
// most frequent adjacent pair (ties: first occurrence) is a learned merge,
// and stops at the first most frequent pair that is not.
#ifndef TAVREL_CODEC_ENCODER_H_
#define TAVREL_CODEC_ENCODER_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "model/cluster_ids.h"
#include "model/record.h"
#include "model/special_tokens.h"
#include "pairs/engine.h"

namespace tavrel {

// The corpus encoders' words for a text holding a cluster the model does
// not know, when the model has no "oov".
inline constexpr std::string_view kMissingOovText =
    "the text holds a grapheme cluster that the model does not know, and the model has no "
    "\"oov\" entry to stand for it";

// Base ids of the clusters of `text` (no markers are special here). Fails
// with the unnamed absent-value check, of the missing-oov kind, when a
// cluster is unknown and the model has no "oov".
std::vector<TokenId> base_ids(const Record& record, std::string_view text);

// The base ids of the corpus encoders, one text after another. Unknown
// clusters take the id of "oov" (failing with kMissingOovText, of the
// missing-oov kind, when the model has none), or, given the byte tokens'
// ids (`bytes`, indexed by byte), the ids of their UTF-8 bytes, so the ids
// decode back to the text exactly (never failing then).
//
// What the cluster tables learn from one text serves the next: documents of
// a few KB would otherwise each pay for filling them anew. Not shared by
// threads; the record must outlive it.
class CorpusBaseIds {
 public:
  CorpusBaseIds(const Record& record, const ByteTokenIds* bytes)
      : record_(record), bytes_(bytes), clusters_(record) {}

  // REQUIRES: `text` is well-formed UTF-8.
  std::vector<TokenId> operator()(std::string_view text) {
    std::vector<TokenId> ids;
    append(text, ids);
    return ids;
  }
  // The same ids, appended to `ids`.
  void append(std::string_view text, std::vector<TokenId>& ids);

 private:
  const Record& record_;
  const ByteTokenIds* bytes_;
  ClusterIds clusters_;
};

// The documents text[0:ends[0]], text[ends[0]:ends[1]], ... encoded one by
// one with `encoder`'s base ids and merges: their ids appended to `ids`, and
// the offset in `ids` where each ends to `token_ends`.
template <class Encoder>
void encode_each_document(const Encoder& encoder, std::string_view text,
                          std::span<const std::size_t> ends, std::vector<TokenId>& ids,
                          std::vector<std::uint64_t>& token_ends) {
  CorpusBaseIds base_ids = encoder.corpus_base_ids();
  std::size_t start = 0;
  for (std::size_t end : ends) {
    const std::vector<TokenId> document = encoder.merge(base_ids(text.substr(start, end - start)));
    ids.insert(ids.end(), document.begin(), document.end());
    token_ends.push_back(ids.size());
    start = end;
  }
}

// CorpusBaseIds for one text, without byte tokens.
std::vector<TokenId> base_ids_or_missing_oov(const Record& record, std::string_view text);

std::vector<TokenId> encode(const Record& record, std::string_view text, const Printer& out,
                            EngineKind engine = EngineKind::kStaged);

// What encode() does after base_ids when it prints nothing (standard output
// is the null device): merges `ids` and returns the encoding. Reads `record`
// only, so any number of threads may run it at once on one record.
std::vector<TokenId> encode_ids(const Record& record, std::vector<TokenId> ids,
                                EngineKind engine = EngineKind::kStaged);

}  // namespace tavrel

#endif  // TAVREL_CODEC_ENCODER_H_
