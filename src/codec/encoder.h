// Layer src/codec, above pairs and beside train (neither includes the
// other): the encoder of Data.encode (this file), the same ids printing
// nothing for the corpus tools (exact_encoder.h), the compressing encoder
// that applies the merges in learned order (learned_encoder.h), where each
// token lies in its text (token_spans.h), the decoder and the vocabulary
// view (decoder.h), each small.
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

#include <string_view>
#include <vector>

#include "base/io.h"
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

// base_ids for the corpus encoders, whose callers name the failure: a
// missing-oov failure comes out with kMissingOovText; any other passes as it
// is.
std::vector<TokenId> base_ids_or_missing_oov(const Record& record, std::string_view text);

// Base ids for a model with byte fallback: a cluster the model does not know
// becomes the ids of its UTF-8 bytes (`bytes`, indexed by byte), so the ids
// decode back to `text` exactly. Never fails.
std::vector<TokenId> base_ids_with_bytes(const Record& record, const ByteTokenIds& bytes,
                                         std::string_view text);

std::vector<TokenId> encode(const Record& record, std::string_view text, const Printer& out,
                            EngineKind engine = EngineKind::kStaged);

// What encode() does after base_ids when it prints nothing (standard output
// is the null device): merges `ids` and returns the encoding. Reads `record`
// only, so any number of threads may run it at once on one record.
std::vector<TokenId> encode_ids(const Record& record, std::vector<TokenId> ids,
                                EngineKind engine = EngineKind::kStaged);

}  // namespace tavrel

#endif  // TAVREL_CODEC_ENCODER_H_
