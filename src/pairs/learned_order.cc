#include "pairs/learned_order.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <optional>

#include "base/failure.h"
#include "pairs/pairs.h"

namespace tavrel {

std::vector<TokenId> merge_in_learned_order_reference(std::vector<TokenId> ids,
                                                      const Record::Merges& merges) {
  for (;;) {
    // Among the windows whose pair is a merge, the smallest merged id; the
    // strict comparison keeps the leftmost window among equal merged ids, so
    // of several pairs sharing a merged id the one whose first window is
    // leftmost wins.
    std::optional<TokenPair> best_pair;
    TokenId best_merged = 0;
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
      auto it = merges.find(TokenPair{ids[i], ids[i + 1]});
      if (it == merges.end()) continue;
      if (!best_pair || it->second < best_merged) {
        best_pair = it->first;
        best_merged = it->second;
      }
    }
    if (!best_pair) return ids;
    ids = merge_pair(ids, *best_pair, best_merged);
  }
}

LearnedOrder::LearnedOrder(const Record::Merges& merges) : merged_ids_(kIdSpace / 64, 0) {
  ranked_.reserve(merges.size());
  for (const auto& [pair, merged] : merges) ranked_.push_back({pair, merged, 0, kNoGroup});
  // By merged id; the pair only makes the ranks within a group independent
  // of the map's iteration order (the choice within a group never uses it).
  std::sort(ranked_.begin(), ranked_.end(), [](const Merge& a, const Merge& b) {
    if (a.merged != b.merged) return a.merged < b.merged;
    return a.pair.packed() < b.pair.packed();
  });
  plain_ = true;
  for (std::size_t begin = 0; begin < ranked_.size();) {
    std::size_t end = begin + 1;
    while (end < ranked_.size() && ranked_[end].merged == ranked_[begin].merged) ++end;
    for (std::size_t r = begin; r < end; ++r) {
      Merge& merge = ranked_[r];
      merge.leader = static_cast<std::uint32_t>(begin);
      if (end - begin > 1) merge.group = static_cast<std::uint32_t>(groups_);
      if (merge.merged <= merge.pair.first || merge.merged <= merge.pair.second) plain_ = false;
    }
    if (end - begin > 1) {
      ++groups_;
      plain_ = false;
    }
    merged_ids_[ranked_[begin].merged >> 6] |= std::uint64_t{1} << (ranked_[begin].merged & 63);
    begin = end;
  }
  Windows windows;
  windows.reserve(2 * ranked_.size());
  for (std::size_t r = 0; r < ranked_.size(); ++r) {
    windows.emplace(ranked_[r].pair, static_cast<std::uint32_t>(r));
  }
  if (plain_) {
    mark_joins(windows);
    automaton_.emplace(merges);
    // The windows a pass makes hold its merged id: the highest rank of a
    // merge with that id as a part bounds the ranks the pass gives entries.
    std::vector<std::uint32_t> rank_of_id(kIdSpace, kNoRank);
    for (std::size_t r = 0; r < ranked_.size(); ++r) {
      rank_of_id[ranked_[r].merged] = static_cast<std::uint32_t>(r);
    }
    last_words_.assign(ranked_.size(), 0);
    for (std::size_t r = 0; r < ranked_.size(); ++r) {
      for (const TokenId part : {ranked_[r].pair.first, ranked_[r].pair.second}) {
        if (rank_of_id[part] != kNoRank) {
          std::uint32_t& last = last_words_[rank_of_id[part]];
          last = std::max(last, static_cast<std::uint32_t>(r >> 6));
        }
      }
    }
  }
  small_windows_.assign(kSmall * kSmall, kNoRank);
  for (const auto& [pair, window] : windows) {
    if ((pair.first | pair.second) < kSmall)
      small_windows_[pair.first * kSmall + pair.second] = window;
  }
  while (windows.contains(
      TokenPair{static_cast<TokenId>(empty_key_ >> 16), static_cast<TokenId>(empty_key_)})) {
    --empty_key_;
  }
  // At most a quarter full; a table whose keys do not all settle gets twice
  // the slots.
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < 4 * windows.size()) ++bits;
  for (;; ++bits) {
    slots_.assign(std::size_t{1} << bits, Slot{empty_key_, kNoRank});
    slot_shift_ = 64 - bits;
    if (std::all_of(windows.begin(), windows.end(),
                    [&](const auto& entry) { return place(entry.first.packed(), entry.second); })) {
      break;
    }
  }
}

bool LearnedOrder::place(std::uint32_t key, std::uint32_t window) {
  // Each key lives in one of its two slots: a key put in a taken slot moves
  // the one there to its other slot, and so on.
  Slot moving{key, window};
  std::uint32_t at = first_slot(key);
  for (int moves = 0; moves < 64; ++moves) {
    std::swap(moving, slots_[at]);
    if (moving.key == empty_key_) return true;
    at = at == first_slot(moving.key) ? second_slot(moving.key) : first_slot(moving.key);
  }
  return false;
}

void LearnedOrder::mark_joins(Windows& windows) const {
  // The base ids each merged id begins and ends with (any other id is a
  // base id itself). Merged ids grow, so the parts of a merge are settled
  // before it.
  boost::unordered_flat_map<TokenId, TokenPair> ends;
  auto ends_of = [&](TokenId id) {
    auto it = ends.find(id);
    return it == ends.end() ? TokenPair{id, id} : it->second;
  };
  for (const Merge& merge : ranked_) {
    const TokenPair merged_ends{ends_of(merge.pair.first).first, ends_of(merge.pair.second).second};
    ends[merge.merged] = merged_ends;
  }
  for (const Merge& merge : ranked_) {
    auto [it, inserted] = windows.try_emplace(
        TokenPair{ends_of(merge.pair.first).second, ends_of(merge.pair.second).first}, kNoRank);
    it->second |= kJoins;
  }
}

namespace {

void check_size(std::size_t size) {
  if (size >= std::numeric_limits<std::uint32_t>::max() - 1) {
    fail("too many ids for one sequence", FailureKind::kLimit);
  }
}

}  // namespace

std::vector<TokenId> LearnedOrder::apply(std::vector<TokenId> ids) const {
  if (ids.size() < 2 || ranked_.empty()) return ids;
  check_size(ids.size());
  if (plain_ && automaton_->covers(ids.size()) && base_ids_only(ids)) {
    return automaton_->apply(std::move(ids));
  }
  return apply_blocks(std::move(ids));
}

std::vector<TokenId> LearnedOrder::apply_to_base_ids(std::vector<TokenId> ids) const {
  if (ids.size() < 2 || ranked_.empty()) return ids;
  check_size(ids.size());
  if (plain_ && automaton_->covers(ids.size())) return automaton_->apply(std::move(ids));
  return apply_blocks(std::move(ids));
}

bool LearnedOrder::base_ids_only(const std::vector<TokenId>& ids) const {
  return std::none_of(ids.begin(), ids.end(), [&](TokenId id) { return is_merged(id); });
}

std::vector<TokenId> LearnedOrder::apply_blocks(std::vector<TokenId> ids) const {
  if (ids.size() < 2 || ranked_.empty()) return ids;
  check_size(ids.size());
  if (plain_ && base_ids_only(ids)) {
    if (has_long_run(ids.data(), ids.size())) return apply_around_runs(std::move(ids));
    ids.resize(apply_piecewise(ids.data(), ids.size(), ids.data()));
    return ids;
  }
  return apply_whole(ids);
}

bool LearnedOrder::has_long_run(const TokenId* ids, std::size_t size) {
  // A run of kLongRun equal ids holds a position k * kLongRun - 1: only those
  // are looked at, and around each the ids equal to it, so ordinary text
  // costs a compare or two per kLongRun ids.
  for (std::size_t at = kLongRun - 1; at < size; at += kLongRun) {
    const TokenId id = ids[at];
    std::size_t begin = at;
    while (begin > 0 && ids[begin - 1] == id) --begin;
    std::size_t end = at + 1;
    while (end < size && end - begin < kLongRun && ids[end] == id) ++end;
    if (end - begin >= kLongRun) return true;
  }
  return false;
}

std::vector<TokenId> LearnedOrder::apply_around_runs(std::vector<TokenId> ids) const {
  // A long run of one id is one piece that the blocks cannot cut, and costs
  // the piecewise passes several times ordinary text; the walk takes it in
  // linear time. Elsewhere the blocks are faster: the sequence is cut where
  // nothing crosses, as the blocks cut it, into chunks of some thousand ids;
  // the chunks that hold a long run are walked, and each stretch of chunks
  // between them goes to the blocks at once. Results are written over ids
  // read already: no stretch gives more ids than it has.
  TokenId* data = ids.data();
  std::size_t written = 0;
  std::size_t blocks_from = 0;  // where the stretch for the blocks begins
  std::vector<TokenId> chunk;
  for (std::size_t begin = 0; begin < ids.size();) {
    std::size_t end = std::min(ids.size(), begin + kRunChunk);
    while (end < ids.size() && (window(data[end - 1], data[end]) & kJoins)) ++end;
    if (end - begin >= 2 && has_long_run(data + begin, end - begin) &&
        walk()->covers(end - begin)) {
      if (blocks_from < begin) {
        written += apply_piecewise(data + blocks_from, begin - blocks_from, data + written);
      }
      chunk.assign(data + begin, data + end);
      const std::vector<TokenId> merged = walk()->apply(chunk);
      std::copy(merged.begin(), merged.end(), data + written);
      written += merged.size();
      blocks_from = end;
    }
    begin = end;
  }
  if (blocks_from < ids.size()) {
    written += apply_piecewise(data + blocks_from, ids.size() - blocks_from, data + written);
  }
  ids.resize(written);
  return ids;
}

namespace {

using Pos = std::uint32_t;
constexpr Pos kEnd = 0xFFFFFFFF;
constexpr Pos kDead = 0xFFFFFFFE;

struct Node {
  Pos prev;  // kEnd for the first node
  Pos next;  // kEnd for the last node, kDead once unlinked
  TokenId id;
};

// A recorded window of a rank, in that rank's list.
struct Entry {
  Pos at;    // the window's left node
  Pos next;  // the next entry of the same rank, or kEnd
};

// Whether a window of `pair` starts at `at`: a live node with a successor.
inline bool is_window(const Node* nodes, Pos at, TokenPair pair) {
  const Node& node = nodes[at];
  return node.next < kDead && node.id == pair.first && nodes[node.next].id == pair.second;
}

// Merges the window at `at` into `merged` and calls `add_window(pos)` for
// the two windows that now hold the merged node.
template <class AddWindow>
inline void merge_at(Node* nodes, Pos at, TokenId merged, AddWindow&& add_window) {
  Node& node = nodes[at];
  Node& right = nodes[node.next];
  const Pos after = right.next;
  right.next = kDead;
  node.id = merged;
  node.next = after;
  if (after != kEnd) nodes[after].prev = at;
  if (node.prev != kEnd) add_window(node.prev);
  if (after != kEnd) add_window(at);
}

}  // namespace

// Applies a plain model block by block. A block is a run of whole pieces of
// some thousand ids (or one longer piece): nothing crosses the cut after
// it, so it runs alone and in cache.
//
// In a plain model the windows a pass creates hold its merged id, and every
// merge of a pair holding that id has a greater merged id, so a greater
// rank: a pass creates windows of later ranks only. The passes of a block
// therefore run in rank order, each once: per rank a list of the positions
// recorded for it (checked when used, as windows come and go), and a bit set
// of the ranks with a list, read from the lowest up. The windows of a pair of
// two different ids never overlap, and merging one leaves the others as they
// are, so their order does not matter; for a pair of equal ids the positions
// are sorted, as the pass runs from left to right.
class PiecewisePass {
 public:
  // The working state of the passes, kept by each thread from one call to
  // the next: the per-rank tables of a model of 65,536 ids fill 264 KB, and
  // building them for every short text would cost more than its merges.
  // Between calls every head is kEnd and every pending bit clear, whatever
  // model ran last; a call cut short by an exception leaves them dirty, and
  // the next one starts afresh.
  struct State {
    std::vector<Node> nodes;  // of the block
    std::vector<Entry> entries;
    std::vector<Pos> heads;              // per rank: its last entry, or kEnd
    std::vector<std::uint64_t> pending;  // bit set of the ranks with entries
    std::vector<Pos> sorted;
    bool clean = false;
  };

  PiecewisePass(const LearnedOrder& order, State& state) : order_(order), s_(state) {
    const std::size_t ranks = order.ranked_.size();
    const std::size_t words = (ranks + 63) / 64;
    if (!s_.clean) {
      s_.heads.assign(std::max(ranks, s_.heads.size()), kEnd);
      s_.pending.assign(std::max(words, s_.pending.size()), 0);
    } else {
      if (s_.heads.size() < ranks) s_.heads.resize(ranks, kEnd);
      if (s_.pending.size() < words) s_.pending.resize(words, 0);
    }
    if (s_.nodes.size() < kBlock) s_.nodes.resize(kBlock);
    if (s_.entries.size() < 3 * std::size_t{kBlock}) s_.entries.resize(3 * std::size_t{kBlock});
    s_.clean = false;
    // The loops below go through these rather than through the state's
    // vectors, each one load nearer.
    nodes_ = s_.nodes.data();
    node_room_ = s_.nodes.size();
    entries_ = s_.entries.data();
    entry_room_ = s_.entries.size();
    heads_ = s_.heads.data();
    pending_ = s_.pending.data();
  }

  // Merges the `n` ids at `ids` and writes the result from `out` on, which
  // may be `ids` or before it: a block's merged ids are written over ids
  // that have been read already. Returns the number of ids written.
  //
  // With kTrack, the pending words that may hold a bit are tracked: no rank
  // below the lowest recorded one ever gets an entry, and a pass gives
  // entries to ranks up to its last word at most. A model of few ranks
  // rather reads all of its words.
  template <bool kTrack>
  std::size_t run(const TokenId* ids, Pos n, TokenId* out) {
    Pos begin = 0;
    std::size_t written = 0;
    const std::size_t words = (order_.ranked_.size() + 63) / 64;
    std::size_t low = kTrack ? kNoWord : 0;
    std::size_t high = kTrack ? 0 : words - 1;
    for (Pos i = 0; i + 1 < n; ++i) {
      const Pos at = i - begin;
      if (at == node_room_) grow_nodes();
      nodes_[at] = {at - 1, at + 1, ids[i]};
      const std::uint32_t window = order_.window(ids[i], ids[i + 1]);
      if (at + 1 >= kBlock && !(window & LearnedOrder::kJoins)) {
        written = apply_block<kTrack>(at + 1, out, written, low, high);
        begin = i + 1;
        if constexpr (kTrack) {
          low = kNoWord;
          high = 0;
        }
      } else if (const std::uint32_t rank = window & ~LearnedOrder::kJoins;
                 rank != LearnedOrder::kNoRank) {
        record(rank, at);
        if constexpr (kTrack) {
          low = std::min<std::size_t>(low, rank >> 6);
          high = std::max<std::size_t>(high, rank >> 6);
        }
      }
    }
    const Pos last = n - 1 - begin;
    if (last == node_room_) grow_nodes();
    nodes_[last] = {last - 1, kEnd, ids[n - 1]};
    written = apply_block<kTrack>(last + 1, out, written, low, high);
    // A long piece grew the node and entry lists: give that memory back
    // rather than hold it for the thread's life.
    if (s_.nodes.size() > kKeptNodes) {
      s_.nodes.resize(kBlock);
      s_.nodes.shrink_to_fit();
    }
    if (s_.entries.size() > 3 * kKeptNodes) {
      s_.entries.resize(3 * std::size_t{kBlock});
      s_.entries.shrink_to_fit();
    }
    s_.clean = true;
    return written;
  }

 private:
  // Ids a block holds at least, unless it ends the sequence.
  static constexpr Pos kBlock = 1024;
  // Nodes kept between calls at most.
  static constexpr std::size_t kKeptNodes = 64 * std::size_t{kBlock};

  [[gnu::noinline]] void grow_nodes() {
    s_.nodes.resize(2 * s_.nodes.size());
    nodes_ = s_.nodes.data();
    node_room_ = s_.nodes.size();
  }

  // Merges the block's `size` nodes, whose windows are recorded, and writes
  // their ids to out from `written` on; returns the new end of out. Of the
  // pending words, only those from `low` to `high` hold bits (with kTrack,
  // `high` rises with each pass's last word).
  template <bool kTrack>
  std::size_t apply_block(Pos size, TokenId* out, std::size_t written, std::size_t low,
                          std::size_t high) {
    Node* nodes = nodes_;
    nodes[0].prev = kEnd;
    nodes[size - 1].next = kEnd;
    // Passes add ranks above the one they run, so a word is read again
    // until no rank of it is left.
    for (std::size_t word = low; word <= high; ++word) {
      while (pending_[word] != 0) {
        const auto rank = static_cast<std::uint32_t>(word * 64 + std::countr_zero(pending_[word]));
        pending_[word] &= pending_[word] - 1;
        pass(rank);
        if constexpr (kTrack) high = std::max<std::size_t>(high, order_.last_words_[rank]);
      }
    }
    used_ = 0;
    for (Pos at = 0; at != kEnd; at = nodes[at].next) out[written++] = nodes[at].id;
    return written;
  }

  void record(std::uint32_t rank, Pos at) {
    if (rank == LearnedOrder::kNoRank) return;
    if (used_ == entry_room_) [[unlikely]] {
      s_.entries.resize(2 * s_.entries.size());
      entries_ = s_.entries.data();
      entry_room_ = s_.entries.size();
    }
    entries_[used_] = {at, heads_[rank]};
    heads_[rank] = used_++;
    pending_[rank >> 6] |= std::uint64_t{1} << (rank & 63);
  }
  void pass(std::uint32_t rank) {
    const LearnedOrder::Merge& merge = order_.ranked_[rank];
    const auto add_window = [&](Pos pos) {
      record(order_.rank_of(nodes_[pos].id, nodes_[nodes_[pos].next].id), pos);
    };
    Pos entry = heads_[rank];
    heads_[rank] = kEnd;
    if (merge.pair.first != merge.pair.second) {
      for (; entry != kEnd; entry = entries_[entry].next) {
        const Pos at = entries_[entry].at;
        if (is_window(nodes_, at, merge.pair)) merge_at(nodes_, at, merge.merged, add_window);
      }
      return;
    }
    s_.sorted.clear();
    for (; entry != kEnd; entry = entries_[entry].next) s_.sorted.push_back(entries_[entry].at);
    std::sort(s_.sorted.begin(), s_.sorted.end());
    for (Pos at : s_.sorted) {
      if (is_window(nodes_, at, merge.pair)) merge_at(nodes_, at, merge.merged, add_window);
    }
  }

  static constexpr std::size_t kNoWord = std::numeric_limits<std::size_t>::max();

  const LearnedOrder& order_;
  State& s_;
  Node* nodes_;
  std::size_t node_room_;
  Entry* entries_;
  std::size_t entry_room_;
  Pos* heads_;
  std::uint64_t* pending_;
  Pos used_ = 0;  // entries of the block
};

std::size_t LearnedOrder::apply_piecewise(const TokenId* ids, std::size_t size,
                                          TokenId* out) const {
  thread_local PiecewisePass::State state;
  PiecewisePass pass(*this, state);
  const auto n = static_cast<std::uint32_t>(size);
  return ranked_.size() > kTrackAbove ? pass.run<true>(ids, n, out) : pass.run<false>(ids, n, out);
}

// Applies any model to the whole sequence at once.
class WholePass {
 public:
  WholePass(const LearnedOrder& order, const std::vector<TokenId>& ids)
      : order_(order),
        nodes_(ids.size()),
        positions_(order.ranked_.size()),
        queued_(order.ranked_.size(), 0),
        group_heaps_(order.groups_) {
    const Pos n = static_cast<Pos>(ids.size());
    for (Pos i = 0; i < n; ++i) nodes_[i] = {i - 1, i + 1, ids[i]};
    nodes_[0].prev = kEnd;
    nodes_[n - 1].next = kEnd;
    for (Pos i = 0; i + 1 < n; ++i) add_window(i);
  }

  void run() {
    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
      const std::uint32_t leader = queue_.back();
      queue_.pop_back();
      queued_[leader] = 0;
      const std::uint32_t group = order_.ranked_[leader].group;
      if (group == LearnedOrder::kNoGroup) {
        pass(leader);
      } else {
        serve_group(leader, group);
      }
    }
  }

  std::vector<TokenId> ids() const {
    std::vector<TokenId> out;
    out.reserve(nodes_.size());
    for (Pos at = 0; at != kEnd; at = nodes_[at].next) out.push_back(nodes_[at].id);
    return out;
  }

 private:
  using Merge = LearnedOrder::Merge;

  // Records the window that starts at `at` (a live node with a successor).
  void add_window(Pos at) {
    const std::uint32_t rank = order_.rank_of(nodes_[at].id, nodes_[nodes_[at].next].id);
    if (rank == LearnedOrder::kNoRank) return;
    positions_[rank].push_back(at);
    const Merge& merge = order_.ranked_[rank];
    if (merge.group != LearnedOrder::kNoGroup) {
      auto& heap = group_heaps_[merge.group];
      heap.push_back(at);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
    enqueue(merge.leader);
  }

  // Group leaders are ranks, and ranks follow merged ids: the queue serves
  // the group of the smallest merged id first.
  void enqueue(std::uint32_t leader) {
    if (queued_[leader]) return;
    queued_[leader] = 1;
    queue_.push_back(leader);
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
  }

  // Several merges share a merged id: the pair of the leftmost live window
  // among them goes first. Its pass may recreate windows of the group, which
  // requeue it.
  void serve_group(std::uint32_t leader, std::uint32_t group) {
    auto& heap = group_heaps_[group];
    const TokenId merged = order_.ranked_[leader].merged;
    while (!heap.empty()) {
      const Pos at = heap.front();
      const Node& node = nodes_[at];
      if (node.next < kDead) {
        const std::uint32_t rank = order_.rank_of(node.id, nodes_[node.next].id);
        if (rank != LearnedOrder::kNoRank && order_.ranked_[rank].merged == merged) {
          pass(rank);
          if (!heap.empty()) enqueue(leader);
          return;
        }
      }
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      heap.pop_back();
    }
    // No live window is left in the group: drop what its merges recorded.
    for (std::uint32_t r = leader; r < order_.ranked_.size() && order_.ranked_[r].merged == merged;
         ++r) {
      positions_[r].clear();
    }
  }

  // One pass of the merge of `rank` over the windows recorded for it.
  // Windows that the pass itself creates go to a fresh list, for a later
  // pass: merge_pair does not look at what it has just written.
  void pass(std::uint32_t rank) {
    const Merge& merge = order_.ranked_[rank];
    std::vector<Pos> at_list;
    at_list.swap(positions_[rank]);
    // Without these, the windows of the pair are disjoint and the pass cannot
    // create new ones, so their order does not change the result.
    if (merge.pair.first == merge.pair.second || merge.merged == merge.pair.first ||
        merge.merged == merge.pair.second) {
      std::sort(at_list.begin(), at_list.end());
      at_list.erase(std::unique(at_list.begin(), at_list.end()), at_list.end());
    }
    // A position left of the one being merged has already been passed; one
    // right of it is untouched, except the node it unlinks (an overlapping
    // window of a run), which is_window then refuses.
    for (Pos at : at_list) {
      if (is_window(nodes_.data(), at, merge.pair)) {
        merge_at(nodes_.data(), at, merge.merged, [&](Pos pos) { add_window(pos); });
      }
    }
    // Reuse the larger buffer for the windows still to come.
    if (positions_[rank].empty()) {
      at_list.clear();
      positions_[rank].swap(at_list);
    }
  }

  const LearnedOrder& order_;
  std::vector<Node> nodes_;
  std::vector<std::vector<Pos>> positions_;  // per rank
  std::vector<std::uint8_t> queued_;         // per group leader
  std::vector<std::uint32_t> queue_;         // min-heap of group leaders
  std::vector<std::vector<Pos>> group_heaps_;
};

std::vector<TokenId> LearnedOrder::apply_whole(const std::vector<TokenId>& ids) const {
  WholePass pass(*this, ids);
  pass.run();
  return pass.ids();
}

}  // namespace tavrel
