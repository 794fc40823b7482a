// The incremental pair engine: the choices of the reference engine without
// recounting.
//
// The sequence is a forward-linked list of nodes in one array. A merge keeps
// the left node of a window and unlinks the right one, so the live nodes stay
// in sequence order and a window (two adjacent live nodes) is named by the
// array index of its left node, its position. An unlinked node links back to
// the node that took it in, which lies before it with only unlinked nodes in
// between: from the node before a live one, those links lead to its live
// predecessor (and are shortened on the way). When the live nodes fill too
// little of the array, they are moved to its front in order (positions
// renumbered, order kept) and the array shrinks: merges then visit a denser
// array.
//
// Per pair the engine keeps its exact count and a list of the positions of
// its windows, ascending from a head index. Windows that disappear stay in
// the list until found dead (the node there no longer starts a window of the
// pair). New windows are appended; a merge creates them left to right, so a
// list stays ascending unless a merge into an id already in the sequence adds
// a window before the list's end, and such a list is sorted once the merge is
// done. The first window of a pair is its first live list entry.
//
// The lists and the heap are built when the first merge needs them: a
// sequence that is only asked for its most frequent pair costs one pass over
// its ids.
//
// The choice comes from one max-heap of (count, first position) entries.
// Order: higher count first; among equal counts the smaller first position,
// that is the pair whose first window comes earliest. A merge pushes an entry
// for each pair that rises (more windows, or an earlier first one); a pair
// that falls keeps its entry, which then ranks too high and is replaced when
// it reaches the top. Entries that are not their pair's latest are stale and
// dropped there.
//
// Cost: building is one pass over the input; merging a pair with k windows
// costs O(k) plus O(log) per pair whose figures the merge changed. Every
// merge removes one node per replaced window, so a whole run of merges costs
// O(n log n) for n input ids. Memory: 8 bytes per node, 4 per recorded window
// position (at most about twice the live windows), and per distinct pair its
// state and list. Not thread-safe.
#ifndef TAVREL_PAIRS_FAST_ENGINE_H_
#define TAVREL_PAIRS_FAST_ENGINE_H_

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pairs/engine.h"

namespace tavrel {

class FastEngine final : public PairEngine {
 public:
  // Positions and pair indices are 32-bit and the two largest values are
  // markers, so a sequence must have fewer than 2^32 - 2 ids.
  static constexpr std::size_t kMaxIds = 0xFFFFFFFDu;

  // REQUIRES: ids.size() <= kMaxIds (make_engine picks the reference engine
  // for longer sequences).
  explicit FastEngine(std::vector<TokenId> ids);

  std::optional<PairCount> most_frequent() override;
  std::optional<PairCount> most_frequent_untried(std::span<const TokenPair> tried) override;
  void merge(TokenPair pair, TokenId merged) override;

  std::size_t size() const override { return size_; }
  std::vector<TokenId> ids() const override;

 private:
  using Pos = std::uint32_t;
  static constexpr Pos kEnd = 0xFFFFFFFF;  // next of the last node
  static constexpr std::uint32_t kNoPair = 0xFFFFFFFF;
  static constexpr std::uint32_t kUnlinked = 0xFFFFFFFE;  // pair_index of an unlinked node

  // One node per id. The fields sit together because a merge touches both
  // for each node it visits. `pair_index` is the index of the pair of the
  // window that starts at the node (kNoPair for the last node, kUnlinked for
  // unlinked ones), so that a merge finds the neighbouring windows' pairs
  // without hashing, and so that a position is a window of pair p exactly
  // when its node's pair_index is p. A node's id is the first id of that
  // pair; only the last node has none, and its id is kept apart (last_id_).
  // `next` is the next live node; for an unlinked node, a node before it with
  // only unlinked nodes in between (at first the one that took it in).
  // Eight bytes: no id, and no link back.
  struct Node {
    Pos next;
    std::uint32_t pair_index;
  };

  struct PairState {
    std::uint32_t count = 0;
    // The figures of the last heap entry pushed for the pair (queued_count 0
    // once the pair has left the sequence). Between merges they rank at or
    // above the pair's count and first window, so that a merge pushes
    // entries only for pairs that rise.
    std::uint32_t queued_count = 0;
    Pos queued_first = 0;
    // The last merge that touched the pair; see touch().
    std::uint32_t stamp = 0;
    // The entries before positions[head] are dead; the first window is the
    // first live entry from the head on.
    std::uint32_t head = 0;
    // False once a window was appended before the list's last entry.
    bool ascending = true;
    std::vector<Pos> positions;
  };

  struct HeapEntry {
    std::uint32_t count;
    Pos first;
    std::uint32_t pair_index;
  };

  // Remembers, for one merge into `merged`, the pair index of (x, merged) and
  // of (merged, y) by the other id, so that the windows a merge creates look
  // up their pair in a table rather than the hash index.
  struct NeighbourCache {
    struct Slot {
      std::uint32_t stamp = 0;
      std::uint32_t pair_index = 0;
    };
    std::vector<Slot> left;   // by x, for (x, merged)
    std::vector<Slot> right;  // by y, for (merged, y)
  };

  struct FreeDeleter {
    void operator()(Node* p) const { std::free(p); }
  };

  // The live node before the live node at `pos` (kEnd for the first).
  Pos live_before(Pos pos);
  // REQUIRES: the node at `pos` is live.
  TokenId id_at(Pos pos) const {
    const std::uint32_t index = nodes_[pos].pair_index;
    return index == kNoPair ? last_id_ : pair_of_[index].first;
  }
  // Whether a window of the pair `pair_index` starts at `pos`.
  bool is_window(Pos pos, std::uint32_t pair_index) const {
    return nodes_[pos].pair_index == pair_index;
  }

  std::uint32_t index_of(TokenPair pair);
  std::uint32_t index_with_left(TokenId x, TokenId merged, bool cached);
  std::uint32_t index_with_right(TokenId merged, TokenId y, bool cached);
  // Builds the lists and the heap if the first merge has not yet done so.
  void prepare();
  // The windows of a pair at the start of its merge, ascending and unique;
  // leaves the pair an empty list for the windows the merge creates.
  std::vector<Pos> take_sites(std::uint32_t index);
  // Records a new window of pair `index` at `pos`; returns `index`.
  std::uint32_t add_window(Pos pos, std::uint32_t index);
  void remove_window(std::uint32_t index);
  // Notes that the merge under way changed the pair's count or list, once
  // per merge (the stamp says whether it is noted already), so that
  // settle_touched() visits each changed pair once rather than once per window.
  void touch(std::uint32_t index);
  // After a merge: brings the touched pairs' lists, first positions and heap
  // entries up to date.
  void settle_touched();
  // Keeps only the live windows of the pair's list, ascending and unique.
  void rewrite_list(std::uint32_t index);
  // The position of the pair's first window (moving the head past dead
  // entries). REQUIRES: the pair's count is positive and its list ascending.
  Pos first_window(std::uint32_t index);
  void push_entry(std::uint32_t index);
  // Drops stale entries from the top of the heap; false when it runs empty.
  bool clean_top();
  void rebuild_heap();
  // Fills the empty lists from the nodes, each ascending.
  void fill_lists();
  // Moves the live nodes to the front of the array and rebuilds every list
  // and the heap for the new positions.
  void compact();

  std::unique_ptr<Node[], FreeDeleter> nodes_;
  std::size_t capacity_ = 0;  // nodes in the array, live or not
  std::size_t size_ = 0;      // live nodes
  TokenId last_id_ = 0;       // the id of the last live node

  // By pair index, in the order the pairs first appeared: pair_of_ apart
  // from the rest of the state, since merges read it for every window.
  std::vector<TokenPair> pair_of_;
  std::vector<PairState> pairs_;
  boost::unordered_flat_map<TokenPair, std::uint32_t, KeyedPairHash> index_;
  std::size_t live_pairs_ = 0;  // pairs with count > 0
  bool prepared_ = false;       // the lists and the heap exist

  std::vector<HeapEntry> heap_;
  std::vector<std::uint32_t> touched_;
  std::uint32_t merge_stamp_ = 0;
  NeighbourCache cache_;
  std::vector<HeapEntry> held_;  // scratch of most_frequent_untried
};

}  // namespace tavrel

#endif  // TAVREL_PAIRS_FAST_ENGINE_H_
