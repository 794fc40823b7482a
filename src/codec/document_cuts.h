// Where a document may be cut so that its parts, each normalised and encoded
// alone, give the ids of the whole: what lets the corpus command encode a
// long document in parts and still write the ids the tokenizer gives it.
//
// A document stands for its bytes normalised: decoded as UTF-8 (U+FFFD for
// each maximal ill-formed subpart), then each marker text either replaced
// by "^" (MarkerRule::kCaret, the rule training reads text by) or kept as
// an edge between texts encoded apart (MarkerRule::kEdge, markers written
// as their special tokens' ids). A cut, a byte offset of the document, is
// safe when
//  - the two sides normalise to the normalised whole, cut in two: the cut
//    begins a code point or an ill-formed subpart and lies in no marker;
//  - in the normalised text it lies between two grapheme clusters x and y,
//    so the sides' clusters are the whole's;
//  - no merge can join the sides: x or y is next to a marker edge, or the
//    last base id of x and the first of y are no pair that
//    LearnedOrder::may_join names. Unknown clusters take "oov" or byte
//    ids, which no merge holds, so a cut next to one is safe too.
// In a plain model the learned order of a sequence cut where no merge
// crosses is that of each side alone (pairs/learned_order.h): the ids of
// the sides, joined, are the ids of the whole. Other models, and the exact
// encoding (whose ids follow the pair counts of the whole text), have no
// safe cut; the caller keeps their documents whole.
//
// Only bytes near the wanted offset are looked at. A scan starts at a
// cluster boundary known whatever came before: the document's start or a
// cut, the end of an earlier scan, or a sync point (after a line feed, or
// between two ASCII characters other than CR LF, and in no marker). From
// there normalisation and clusters are those of the whole document, up to
// an end where decoding splits (before a byte that continues no sequence,
// in no marker); the last cluster before such an end may go on past it, so
// its boundaries wait for the next scan, which starts at that cluster. The
// bytes may be the first part of a document still being read (not
// `final`): then only what lies before the last such end counts, which
// more bytes cannot change.
//
// Cost: one pass over the bytes scanned (a few KiB for each cut in ordinary
// text; from the part's start for text without a sync point, such as a
// long line of CJK characters), a table read per ASCII cluster and a hash
// lookup per other one.
// Immutable; the encoder must outlive it.
#ifndef TAVREL_CODEC_DOCUMENT_CUTS_H_
#define TAVREL_CODEC_DOCUMENT_CUTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/learned_encoder.h"

namespace tavrel {

enum class MarkerRule { kCaret, kEdge };

class DocumentCuts {
 public:
  // What ends where a scan stopped: the last base id of the cluster
  // before it, or one of the two values below.
  static constexpr std::int32_t kUnknown = -1;  // not looked at
  static constexpr std::int32_t kEdge = -2;     // an edge: any cut there is safe

  struct Resume {
    std::size_t at = 0;
    std::int32_t before = kUnknown;
  };
  struct Found {
    std::size_t cut = 0;  // 0: none found
    Resume resume;        // with none: where to go on once more bytes are there
  };

  // REQUIRES: encoder.order().plain(); the markers are non-empty ASCII
  // texts without a line feed, no two occurrences of which can overlap (as
  // the chat markers: each begins with '<' and holds no other).
  DocumentCuts(const LearnedEncoder& encoder, std::vector<std::string> markers, MarkerRule rule);

  // A safe cut of `bytes`, a document's bytes from its start or from a safe
  // cut on (all of its rest when `final`): the last one in [want / 2, want]
  // if any, else the first one after `want`. None when the bytes hold no
  // such cut; when not `final`, call again with more bytes and the
  // returned resume, which says how far the search after `want` got.
  // REQUIRES: 0 < want < bytes.size(); `resume` from a call on a prefix of
  // these bytes with the same `want`.
  Found find(std::string_view bytes, std::size_t want, const Resume* resume, bool final) const;

  // Every safe cut of the whole document `bytes`, rising: the oracle's view
  // for tests.
  std::vector<std::size_t> all(std::string_view bytes) const;

 private:
  struct Ends {
    std::int32_t first;
    std::int32_t last;
  };
  // Text offset -> byte offset at the start of the normalised text and
  // after each replaced stretch; between two, the text is the bytes.
  struct Anchor {
    std::size_t text;
    std::size_t raw;
  };

  Ends ends_of(std::string_view cluster) const;
  Ends ends_of_lookup(std::string_view cluster) const;
  bool joins(std::int32_t last, std::int32_t first) const;
  bool is_sync(std::string_view bytes, std::size_t at, bool final) const;
  bool in_marker(std::string_view bytes, std::size_t at, bool final) const;
  std::size_t marker_at(std::string_view bytes, std::size_t at) const;
  // The first sync point in [from, limit], or SIZE_MAX.
  std::size_t next_sync(std::string_view bytes, std::size_t from, std::size_t limit,
                        bool final) const;
  // Whether decoding splits before `at` (see above); the end always does
  // when `final`.
  bool splits(std::string_view bytes, std::size_t at, bool final) const;
  // The first offset in [from, limit) where decoding splits, else `limit`.
  std::size_t next_split(std::string_view bytes, std::size_t from, std::size_t limit,
                         bool final) const;
  // The offset up to which the bytes settle the text: the end when
  // `final`, else the last offset above `floor` where decoding splits (or
  // `floor`).
  std::size_t settled(std::string_view bytes, std::size_t floor, bool final) const;
  // bytes[begin, end) normalised, with anchors, markers replaced (kCaret).
  void normalise(std::string_view bytes, std::size_t begin, std::size_t end, std::string& text,
                 std::vector<Anchor>& anchors) const;
  // Calls visit(offset, safe) at each cluster boundary of bytes[begin, end)
  // (begin a known boundary, decoding splitting at end), and at `begin`
  // unless `before` is kUnknown; unless `whole` (the text ends at `end`),
  // not at the start of the last cluster, which may go on. Returns where
  // the next scan starts and what ends there.
  template <class Visit>
  Resume scan(std::string_view bytes, std::size_t begin, std::size_t end, std::int32_t before,
              bool whole, Visit&& visit) const;

  const LearnedEncoder& encoder_;
  std::vector<std::string> markers_;
  MarkerRule rule_;
  std::size_t longest_marker_ = 0;
  std::array<Ends, 128> ascii_{};
};

}  // namespace tavrel

#endif  // TAVREL_CODEC_DOCUMENT_CUTS_H_
