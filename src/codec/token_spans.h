// Where each token of an encoding lies in its text (byte offsets).
//
// An encoding cuts the text's base ids into runs and merges each run into
// one token, so every token stands for a run of base ids, and through them
// for a run of bytes. A base id stands for one grapheme cluster or, when a
// model with byte fallback writes an unknown cluster as its bytes, for one
// byte. The merges say which runs a token id can stand for: itself as a base
// id, or, for each merge into it, a run for its first part followed by a run
// for its second. TokenSpans places the tokens one after the other over the
// base ids along those derivations.
//
// In a model built by training each merged id has one merge: a token's run
// then has a fixed length, found in a table, and its one derivation is
// checked against the run, so placing costs O(base ids). Where that fails
// (a merged id also occurring as a base id, several merges into one id),
// tokens are placed by searching the derivations with backtracking, within a
// budget of steps proportional to the text. Immutable once built: any number of threads may call
// spans().
#ifndef TAVREL_CODEC_TOKEN_SPANS_H_
#define TAVREL_CODEC_TOKEN_SPANS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace tavrel {

struct ByteSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(ByteSpan, ByteSpan) = default;
};

inline constexpr std::string_view kCannotPlaceText = "cannot place the tokens in the text";

// The code points of a text that begin before a byte offset, for offsets
// that never fall: one walk over the text for any number of them.
class CodePointWalk {
 public:
  // REQUIRES: `text` outlives the walk.
  explicit CodePointWalk(std::string_view text);
  // REQUIRES: `limit` <= text.size() and no less than the last one asked.
  std::size_t before(std::size_t limit);

  // The code point span of the token of bytes [start, end) of the text: from
  // the code point holding its first byte to past the one holding its last.
  // REQUIRES: start < end, and the tokens are asked in order.
  ByteSpan span(std::size_t start, std::size_t end) {
    const std::size_t first = before(start + 1) - 1;
    return {first, before(end)};
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t before_ = 0;
};

class TokenSpans {
 public:
  explicit TokenSpans(const Record& record);

  // The byte span of each of `tokens` in `text`, where `base` are the base
  // ids of `text` and `tokens` an encoding of them under the merges of
  // `record` (the record this was built from). `byte_fallback`: an unknown
  // cluster took one base id per byte (else one id). Fails with
  // kCannotPlaceText when the tokens are no encoding of `base` (a refusal),
  // or when the search runs out of its budget (a limit).
  // REQUIRES: `text` is well-formed UTF-8.
  std::vector<ByteSpan> spans(const Record& record, std::string_view text,
                              std::span<const TokenId> base, std::span<const TokenId> tokens,
                              bool byte_fallback) const;
  // The same as the bytes where the tokens meet: token i spans bytes
  // [bounds[i], bounds[i + 1]), bounds[0] is 0 and the last is text.size()
  // (the spans tile the text). One offset per token, nothing per byte.
  std::vector<std::size_t> bounds(const Record& record, std::string_view text,
                                  std::span<const TokenId> base, std::span<const TokenId> tokens,
                                  bool byte_fallback) const;

 private:
  class Search;

  // Merges into id i: pairs_[first_[i] .. first_[i + 1]).
  std::vector<std::uint32_t> first_;
  std::vector<TokenPair> pairs_;
  // The number of base ids every run of id i holds, or 0 when that is not
  // fixed (several merges into it, or a merge that uses it).
  std::vector<std::uint32_t> fixed_;
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_TOKEN_SPANS_H_
