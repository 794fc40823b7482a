#include "pairs/learned_order.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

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
  windows_.reserve(2 * ranked_.size());
  for (std::size_t r = 0; r < ranked_.size(); ++r) {
    windows_.emplace(ranked_[r].pair, static_cast<std::uint32_t>(r));
  }
  if (plain_) mark_joins();
  small_windows_.assign(kSmall * kSmall, kNoRank);
  for (const auto& [pair, window] : windows_) {
    if ((pair.first | pair.second) < kSmall) small_windows_[pair.first * kSmall + pair.second] = window;
  }
}

void LearnedOrder::mark_joins() {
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
    auto [it, inserted] = windows_.try_emplace(
        TokenPair{ends_of(merge.pair.first).second, ends_of(merge.pair.second).first}, kNoRank);
    it->second |= kJoins;
  }
}

std::vector<TokenId> LearnedOrder::apply(std::vector<TokenId> ids) const {
  if (ids.size() < 2 || ranked_.empty()) return ids;
  if (ids.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("too many ids for one sequence");
  }
  if (plain_ && std::none_of(ids.begin(), ids.end(), [&](TokenId id) { return is_merged(id); })) {
    return apply_piecewise(ids);
  }
  return apply_whole(ids);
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

// Whether a window of `pair` starts at `at`: a live node with a successor.
inline bool is_window(const std::vector<Node>& nodes, Pos at, TokenPair pair) {
  const Node& node = nodes[at];
  return node.next < kDead && node.id == pair.first && nodes[node.next].id == pair.second;
}

// Merges the window at `at` into `merged` and calls `add_window(pos)` for
// the two windows that now hold the merged node.
template <class AddWindow>
inline void merge_at(std::vector<Node>& nodes, Pos at, TokenId merged, AddWindow&& add_window) {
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

// Applies a plain model piece by piece.
class PiecewisePass {
 public:
  explicit PiecewisePass(const LearnedOrder& order) : order_(order) {}

  std::vector<TokenId> run(const std::vector<TokenId>& ids) {
    std::vector<TokenId> out;
    out.reserve(ids.size());
    piece_.push_back(ids[0]);
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
      const std::uint32_t window = order_.window(ids[i], ids[i + 1]);
      if (window & LearnedOrder::kJoins) {
        ranks_.push_back(window & ~LearnedOrder::kJoins);
      } else {
        finish_piece(out);
      }
      piece_.push_back(ids[i + 1]);
    }
    finish_piece(out);
    return out;
  }

 private:
  // Short pieces, the common case, run with plain arrays; long ones with a
  // heap, so that no piece costs more than O(k log k) for k ids.
  static constexpr std::size_t kShortPiece = 64;

  void finish_piece(std::vector<TokenId>& out) {
    if (piece_.size() <= kShortPiece) {
      apply_short();
      out.insert(out.end(), piece_.begin(), piece_.end());
    } else {
      apply_long(out);
    }
    piece_.clear();
    ranks_.clear();
  }

  // Merges the leftmost window of the smallest rank, again and again. That
  // is a pass after pass: the windows a merge creates hold its merged id,
  // whose merges have greater ranks, so while windows of a rank are left the
  // leftmost of them is the next window its pass would merge (the window
  // overlapping a merged one is gone with it), and the pass ends when none
  // is left. ranks_[i] is the rank of the window piece_[i], piece_[i + 1].
  void apply_short() {
    while (piece_.size() >= 2) {
      // (rank, position) in one key: the smallest is the leftmost window of
      // the smallest rank, found without a branch per window.
      std::uint64_t best = ~std::uint64_t{0};
      for (std::size_t i = 0; i < ranks_.size(); ++i) {
        best = std::min(best, (std::uint64_t{ranks_[i]} << 32) | i);
      }
      const auto rank = static_cast<std::uint32_t>(best >> 32);
      const auto at = static_cast<std::size_t>(best & 0xFFFFFFFF);
      if (rank == LearnedOrder::kNoRank) return;
      const TokenId merged = order_.ranked_[rank].merged;
      piece_[at] = merged;
      piece_.erase(piece_.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      ranks_.erase(ranks_.begin() + static_cast<std::ptrdiff_t>(at));
      if (at > 0) ranks_[at - 1] = order_.rank_of(piece_[at - 1], merged);
      if (at + 1 < piece_.size()) ranks_[at] = order_.rank_of(merged, piece_[at + 1]);
    }
  }

  void push(std::uint32_t rank, Pos at) {
    heap_.push_back((std::uint64_t{rank} << 32) | at);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  // Smallest rank first, and within a rank the leftmost window: a pass is
  // the run of pops of one rank, and what it creates ranks later.
  void apply_long(std::vector<TokenId>& out) {
    const Pos n = static_cast<Pos>(piece_.size());
    nodes_.resize(n);
    for (Pos i = 0; i < n; ++i) nodes_[i] = {i - 1, i + 1, piece_[i]};
    nodes_[0].prev = kEnd;
    nodes_[n - 1].next = kEnd;
    heap_.clear();
    for (Pos i = 0; i + 1 < n; ++i) {
      if (ranks_[i] != LearnedOrder::kNoRank) push(ranks_[i], i);
    }
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      const std::uint64_t entry = heap_.back();
      heap_.pop_back();
      const LearnedOrder::Merge& merge = order_.ranked_[entry >> 32];
      const Pos at = static_cast<Pos>(entry);
      if (!is_window(nodes_, at, merge.pair)) continue;
      merge_at(nodes_, at, merge.merged, [&](Pos pos) {
        const std::uint32_t rank = order_.rank_of(nodes_[pos].id, nodes_[nodes_[pos].next].id);
        if (rank != LearnedOrder::kNoRank) push(rank, pos);
      });
    }
    for (Pos at = 0; at != kEnd; at = nodes_[at].next) out.push_back(nodes_[at].id);
  }

  const LearnedOrder& order_;
  std::vector<TokenId> piece_;       // the ids of the current piece
  std::vector<std::uint32_t> ranks_;  // the rank of each of its windows
  std::vector<Node> nodes_;
  std::vector<std::uint64_t> heap_;  // (rank << 32) | position
};

std::vector<TokenId> LearnedOrder::apply_piecewise(const std::vector<TokenId>& ids) const {
  return PiecewisePass(*this).run(ids);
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
      if (is_window(nodes_, at, merge.pair)) {
        merge_at(nodes_, at, merge.merged, [&](Pos pos) { add_window(pos); });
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
