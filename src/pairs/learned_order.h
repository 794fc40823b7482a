// A model's merges applied in the order training learned them.
//
// The rule, defined by the ids alone so that any model has one answer:
// while some adjacent pair of the sequence is a key of `merges`, take among
// the pairs present the one whose merged id is smallest (several pairs may
// share a merged id: then the one whose first window is leftmost), replace
// its windows in one left-to-right pass without overlap, as merge_pair does,
// and repeat. In a model built by training merged ids grow as merges are
// learned, so this replays the merges in the order they were learned.
//
// merge_in_learned_order_reference is the rule written out literally (a scan
// of every window before every choice, O(n) per pass): the oracle of the
// engine below. LearnedOrder is the fast engine, O(n log n) for n ids.
#ifndef TAVREL_PAIRS_LEARNED_ORDER_H_
#define TAVREL_PAIRS_LEARNED_ORDER_H_

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <vector>

#include "model/record.h"

namespace tavrel {

std::vector<TokenId> merge_in_learned_order_reference(std::vector<TokenId> ids,
                                                      const Record::Merges& merges);

// The merges of one model, ranked by merged id, and the engine that applies
// them.
//
// Every merge gets a rank: merges sorted by merged id, so a group of merges
// sharing a merged id holds consecutive ranks. One call keeps the sequence
// as an index-linked list (a merge keeps its left node, so the live nodes
// stay in input order and a window is named by its left node's index) and,
// per rank, the positions of the windows of that pair, appended as windows
// appear and checked when they are used (lazy invalidation). A min-heap of
// merged ids says which group to serve next.
//
// Serving a group of one merge: its positions, in any order, each merged if
// its window is still the pair. Order only matters when a pass can overlap
// itself or recreate its own pair (first == second, or the merged id equals
// a part), and then the positions are sorted first. A group of several
// merges also keeps a min-heap of its windows' positions, whose first live
// entry names the pair whose first window is leftmost.
//
// Cost: each window is looked up once in the table when it appears (n at
// the start, at most two per merge); a merge touches four nodes. Sorting and
// the heaps add O(log n) per window. Memory: 12 bytes per id, 4 per recorded
// window. Immutable once built: one table serves any number of threads.
class LearnedOrder {
 public:
  explicit LearnedOrder(const Record::Merges& merges);

  std::vector<TokenId> apply(std::vector<TokenId> ids) const;

  std::size_t size() const { return ranked_.size(); }

 private:
  friend class LearnedPass;

  static constexpr std::uint32_t kNoRank = 0xFFFFFFFF;
  static constexpr std::uint32_t kNoGroup = 0xFFFFFFFF;

  struct Merge {
    TokenPair pair;
    TokenId merged;
    std::uint32_t leader;  // the first rank of its group
    std::uint32_t group;   // index of its group if the group has several, or kNoGroup
  };

  std::uint32_t rank_of(TokenId first, TokenId second) const {
    auto it = rank_.find(TokenPair{first, second});
    return it == rank_.end() ? kNoRank : it->second;
  }

  std::vector<Merge> ranked_;
  boost::unordered_flat_map<TokenPair, std::uint32_t, KeyedPairHash> rank_;
  std::size_t groups_ = 0;  // groups of several merges sharing a merged id
};

}  // namespace tavrel

#endif  // TAVREL_PAIRS_LEARNED_ORDER_H_
