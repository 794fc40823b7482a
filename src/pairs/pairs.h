// Pair primitives, the literal form: recount, choose, merge.
//
// PairCounts is an insertion-ordered counter: one entry per distinct adjacent
// pair, in the order of each pair's first window. That order is observable:
// among equal counts the oldest entry wins, and the encoder prints it. These
// routines are the reference that the incremental engine is tested against,
// and they are shared by training and the encoder. count_pairs and
// merge_pair are one pass over the sequence; the choices one pass over the
// entries (times the tried list for the untried variant).
#ifndef TAVREL_PAIRS_PAIRS_H_
#define TAVREL_PAIRS_PAIRS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "model/record.h"

namespace tavrel {

struct PairCount {
  TokenPair pair;
  std::uint32_t count = 0;
};

class PairCounts {
 public:
  const std::vector<PairCount>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  friend PairCounts count_pairs(std::span<const TokenId> ids);
  std::vector<PairCount> entries_;  // oldest first
};

// One pass over the windows; a pair met for the first time gets an entry at
// the newest end.
PairCounts count_pairs(std::span<const TokenId> ids);

// The pair with the highest count; among equal counts the oldest entry.
// Fails with "Counter should not be zero" on empty counts.
PairCount most_frequent_pair(const PairCounts& counts);

// As most_frequent_pair over the entries not in `tried`. Fails with
// "Counter should not be zero" on empty counts and "msg" when every entry
// was tried.
TokenPair most_frequent_untried_pair(const PairCounts& counts, std::span<const TokenPair> tried);

// One left-to-right pass: each non-overlapping occurrence of `pair` becomes
// `merged` (5 5 5 -> m 5).
std::vector<TokenId> merge_pair(std::span<const TokenId> ids, TokenPair pair, TokenId merged);

}  // namespace tavrel

#endif  // TAVREL_PAIRS_PAIRS_H_
