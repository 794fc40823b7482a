// The incremental pair engine: the choices of the reference engine without
// recounting.
//
// The sequence is an index-linked list of nodes. A node keeps the index it
// had in the input as its order key: a merge keeps the left node and unlinks
// the right one, so the live nodes stay in index order and a window (two
// adjacent live nodes) is named by the index of its left node.
//
// Per pair the engine keeps its exact count and a min-heap of the positions
// of its windows. Positions are added as windows appear and dropped lazily:
// a position is live while its node is live and the window there is still
// the pair. The first window of a pair is the smallest live position.
//
// The choice comes from one max-heap of (count, first position) entries, one
// pushed whenever a merge changes a pair's count or first window, and checked
// against the pair's current figures when it reaches the top (stale entries
// are dropped there). Order: higher count first; among equal counts the
// smaller first position, that is the pair whose first window comes earliest.
//
// Cost: building is one pass over the input; merging a pair with k windows
// costs O(k log k) plus O(log) per neighbouring window changed. Every merge
// removes one node per replaced window, so a whole run of merges costs
// O(n log n) for n input ids. Memory: 16 bytes per node, 4 per recorded
// window position, and per distinct pair its state and list; about 25 bytes
// per input id on English text. Not thread-safe.
#ifndef TAVREL_TRAIN_FAST_ENGINE_H_
#define TAVREL_TRAIN_FAST_ENGINE_H_

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pairs/engine.h"

namespace tavrel {

class FastEngine final : public PairEngine {
 public:
  // REQUIRES: fewer than 2^32 - 2 ids.
  explicit FastEngine(std::vector<TokenId> ids);

  std::optional<PairCount> most_frequent() override;
  std::optional<PairCount> most_frequent_untried(std::span<const TokenPair> tried) override;
  void merge(TokenPair pair, TokenId merged) override;

  std::size_t size() const override { return size_; }
  std::vector<TokenId> ids() const override;

 private:
  using Pos = std::uint32_t;
  static constexpr Pos kEnd = 0xFFFFFFFF;
  static constexpr Pos kDead = 0xFFFFFFFE;

  struct PairState {
    TokenPair pair;
    std::uint32_t count = 0;
    // The figures of the last heap entry pushed for the pair (queued_count 0
    // once the pair has left the sequence). Between merges, a pair with
    // count > 0 has queued_count == count and `first` is its first position.
    std::uint32_t queued_count = 0;
    Pos first = 0;
    // The last merge that touched the pair; see touch().
    std::uint32_t stamp = 0;
    // Min-heap (std::greater) of positions; may hold dead and duplicate ones.
    std::vector<Pos> positions;
  };

  struct HeapEntry {
    std::uint32_t count;
    Pos first;
    std::uint32_t pair_index;
  };

  std::uint32_t index_of(TokenPair pair);
  // Whether a window of the pair `pair_index` starts at live node `pos`.
  bool is_window(Pos pos, std::uint32_t pair_index) const {
    return nodes_[pos].next < kDead && nodes_[pos].pair == pair_index;
  }
  // Records a new window; returns the pair's index.
  std::uint32_t add_window(Pos pos, TokenPair pair);
  void remove_window(std::uint32_t index);
  void touch(std::uint32_t index);
  // After a merge: brings the touched pairs' first positions and entries up
  // to date.
  void settle_touched();
  void push_entry(std::uint32_t index);
  // Drops stale entries from the top of the heap; false when it runs empty.
  bool clean_top();
  void rebuild_heap();

  // One node per input id, indexed by input position. The fields sit
  // together because a merge touches all three of each node it visits.
  // `pair` is the index of the pair of the window that starts at the node
  // (kNoPair for the last node and for unlinked ones), so that a merge finds
  // the neighbouring windows' pairs without hashing.
  static constexpr std::uint32_t kNoPair = 0xFFFFFFFF;
  struct Node {
    Pos prev;  // kEnd for the first node
    Pos next;  // kEnd for the last node, kDead once unlinked
    std::uint32_t pair;
    TokenId id;
  };
  std::vector<Node> nodes_;
  std::size_t size_ = 0;

  std::vector<PairState> pairs_;
  boost::unordered_flat_map<TokenPair, std::uint32_t, KeyedPairHash> index_;
  std::size_t live_pairs_ = 0;  // pairs with count > 0

  std::vector<HeapEntry> heap_;
  std::vector<std::uint32_t> touched_;
  std::uint32_t merge_stamp_ = 0;
  std::vector<HeapEntry> held_;  // scratch of most_frequent_untried
};

}  // namespace tavrel

#endif  // TAVREL_TRAIN_FAST_ENGINE_H_
