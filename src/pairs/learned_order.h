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
// engines below. LearnedOrder is the fast engine: for plain models it hands
// sequences of base ids to TokenAutomaton (pairs/token_automaton.h), linear
// and the fastest; the other sequences, and apply_blocks(), go the three
// ways below, O(n log n) for n ids.
#ifndef TAVREL_PAIRS_LEARNED_ORDER_H_
#define TAVREL_PAIRS_LEARNED_ORDER_H_

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/record.h"
#include "pairs/token_automaton.h"

namespace tavrel {

std::vector<TokenId> merge_in_learned_order_reference(std::vector<TokenId> ids,
                                                      const Record::Merges& merges);

// The merges of one model, ranked by merged id, and the engine that applies
// them. Immutable once built: one engine serves any number of threads, each
// apply() owning its working state.
//
// Every merge gets a rank: merges sorted by merged id, so a group of merges
// sharing a merged id holds consecutive ranks. A sequence is an index-linked
// list of nodes; a merge keeps its left node, so the live nodes stay in
// input order and a window is named by its left node's index.
//
// Besides the automaton, three ways to apply, with one result:
//
// - A token walk (TokenWalk), for the parts of sequences of plain models
//   that hold a run of kLongRun equal ids (chunks of some thousand ids cut as
//   the piecewise passes cut, below), when the walk covers the chunk's length
//   (always, unless the model has tokens of more than TokenWalk::kMaxLength
//   ids): linear, where the piecewise passes below slow down several times.
//
// - Piecewise, for the other sequences of plain models: every merged id belongs to one pair and is
//   greater than both of its parts (what training builds), and the sequence
//   holds no merged id. A token then begins and ends with fixed base ids,
//   and two neighbouring base ids (x, y) can only ever end up in one token
//   if some merge (a, b) has a ending with x and b beginning with y. Where
//   no merge does, the sequence is cut: nothing crosses the cut, and the
//   order of merges inside a piece is the order the whole would use. Pieces
//   run in blocks of some thousand ids, each block alone and in cache. The
//   windows a pass creates hold its merged id, so their merges rank later:
//   a block runs each rank's pass once, in rank order, over the positions
//   recorded for that rank (checked when used), with no heap, a bit set
//   naming the ranks still to run. A model of many merges reads only the
//   words of that set that a block's windows can reach: from the lowest
//   rank recorded, up to the highest that a pass run so far can give
//   entries to (per rank, the last rank of a merge holding its merged id).
//
// - Whole, for any model: per rank the positions of the windows of that
//   pair, appended as windows appear and checked when used, and a min-heap
//   of groups with windows. A group of one merge takes its positions in any
//   order, sorted only when a pass can overlap itself or recreate its pair
//   (first == second, or the merged id equals a part). A group of several
//   merges also keeps a min-heap of its windows' positions, whose first live
//   entry names the pair whose first window is leftmost.
//
// Cost: O(n log n); one table lookup per window as it appears (n at the
// start, at most two per merge). Memory: 12 bytes per id and 4 to 8 per
// recorded window (plain models: per id of a block, which is most often
// short); a plain model's engine holds 4 bytes more per merge.
class LearnedOrder {
 public:
  explicit LearnedOrder(const Record::Merges& merges);

  // Fails, of the limit kind, for 2^32 - 1 ids or more: positions are 32-bit.
  std::vector<TokenId> apply(std::vector<TokenId> ids) const;
  // The same, for a caller that knows that no id of `ids` is a merged id:
  // the pass that looks is skipped. REQUIRES: no id of `ids` is merged.
  std::vector<TokenId> apply_to_base_ids(std::vector<TokenId> ids) const;
  // The same result without the automaton: the three ways below alone.
  std::vector<TokenId> apply_blocks(std::vector<TokenId> ids) const;

  std::size_t size() const { return ranked_.size(); }
  // Whether apply() may walk tokens or cut sequences into pieces (see above).
  bool plain() const { return plain_; }
  // The automaton of a plain model, and the walk it flattens.
  const TokenAutomaton* automaton() const { return automaton_ ? &*automaton_ : nullptr; }
  const TokenWalk* walk() const { return automaton_ ? &automaton_->walk() : nullptr; }
  // Of a plain model: whether some merge (a, b) has a ending with base id
  // `last` and b beginning with base id `first`, the only way two
  // neighbouring base ids can ever end up in one token. Where none does, a
  // sequence of base ids may be cut and each side merged alone, with the
  // same ids as the whole. One table lookup.
  bool may_join(TokenId last, TokenId first) const { return window(last, first) & kJoins; }

 private:
  friend class WholePass;
  friend class PiecewisePass;

  static constexpr std::uint32_t kNoRank = 0x7FFFFFFF;
  // In a window's entry: some merge may join the window's two base ids.
  static constexpr std::uint32_t kJoins = 0x80000000;
  static constexpr std::uint32_t kNoGroup = 0xFFFFFFFF;
  // Pairs of ids below this (the base ids of most texts) are looked up in a
  // table rather than hashed.
  static constexpr std::uint32_t kSmall = 128;
  // Sequences of plain models with a run of this many equal ids are walked,
  // in chunks of at least kRunChunk ids cut where nothing crosses: only the
  // chunks that hold such a run.
  static constexpr std::size_t kLongRun = 64;
  static constexpr std::size_t kRunChunk = 1024;
  // The piecewise passes of a model with more merges track which ranks of
  // a block have entries.
  static constexpr std::size_t kTrackAbove = 4096;

  struct Merge {
    TokenPair pair;
    TokenId merged;
    std::uint32_t leader;  // the first rank of its group
    std::uint32_t group;   // index of its group if the group has several, or kNoGroup
  };

  // The rank of the merge of (first, second) or kNoRank, or'ed with kJoins.
  std::uint32_t window(TokenId first, TokenId second) const {
    if ((first | second) < kSmall) return small_windows_[first * kSmall + second];
    const std::uint32_t key = (std::uint32_t{first} << 16) | second;
    // A key lives in one of its two slots; a free slot holds kNoRank.
    const Slot a = slots_[first_slot(key)];
    const Slot b = slots_[second_slot(key)];
    return a.key == key ? a.window : b.key == key ? b.window : kNoRank;
  }
  std::uint32_t rank_of(TokenId first, TokenId second) const {
    return window(first, second) & ~kJoins;
  }
  bool is_merged(TokenId id) const { return (merged_ids_[id >> 6] >> (id & 63)) & 1; }

  using Windows = boost::unordered_flat_map<TokenPair, std::uint32_t, KeyedPairHash>;

  // A pair's packed ids and its window.
  struct Slot {
    std::uint32_t key;
    std::uint32_t window;
  };

  std::uint32_t first_slot(std::uint32_t key) const {
    return static_cast<std::uint32_t>(((key ^ (key >> 13)) * 0x9E3779B97F4A7C15ull) >> slot_shift_);
  }
  std::uint32_t second_slot(std::uint32_t key) const {
    return static_cast<std::uint32_t>(((key ^ (key >> 15)) * 0xD6E8FEB86659FD93ull) >> slot_shift_);
  }
  // Puts a key in slots_; false when it finds no place.
  bool place(std::uint32_t key, std::uint32_t window);

  // Marks the windows of base ids that some merge may join (plain models).
  void mark_joins(Windows& windows) const;
  bool base_ids_only(const std::vector<TokenId>& ids) const;
  std::vector<TokenId> apply_whole(const std::vector<TokenId>& ids) const;
  // Merges the `size` (at least 1) ids at `ids`, writing the result from
  // `out` on (`ids` or before it); returns its length.
  std::size_t apply_piecewise(const TokenId* ids, std::size_t size, TokenId* out) const;
  std::vector<TokenId> apply_around_runs(std::vector<TokenId> ids) const;
  static bool has_long_run(const TokenId* ids, std::size_t size);

  std::vector<Merge> ranked_;
  // The window of every pair with one, each in one of two slots (cuckoo
  // hashing); a slot whose key is empty_key_ (the packed form of no such
  // pair) is free, and holds kNoRank.
  std::vector<Slot> slots_;
  std::uint32_t empty_key_ = 0xFFFFFFFF;
  unsigned slot_shift_ = 0;
  std::vector<std::uint32_t> small_windows_;  // the windows of pairs of small ids
  std::size_t groups_ = 0;                    // groups of several merges sharing a merged id
  bool plain_ = false;
  std::vector<std::uint64_t> merged_ids_;    // bit set over the id space
  std::optional<TokenAutomaton> automaton_;  // of a plain model
  // Of a plain model, per rank: the highest rank of a merge that holds its
  // merged id, over 64 (0 if none).
  std::vector<std::uint32_t> last_words_;
};

}  // namespace tavrel

#endif  // TAVREL_PAIRS_LEARNED_ORDER_H_
