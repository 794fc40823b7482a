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

LearnedOrder::LearnedOrder(const Record::Merges& merges) {
  ranked_.reserve(merges.size());
  for (const auto& [pair, merged] : merges) ranked_.push_back({pair, merged, 0, kNoGroup});
  // By merged id; the pair only makes the ranks within a group independent
  // of the map's iteration order (the choice within a group never uses it).
  std::sort(ranked_.begin(), ranked_.end(), [](const Merge& a, const Merge& b) {
    if (a.merged != b.merged) return a.merged < b.merged;
    return a.pair.packed() < b.pair.packed();
  });
  for (std::size_t begin = 0; begin < ranked_.size();) {
    std::size_t end = begin + 1;
    while (end < ranked_.size() && ranked_[end].merged == ranked_[begin].merged) ++end;
    for (std::size_t r = begin; r < end; ++r) ranked_[r].leader = static_cast<std::uint32_t>(begin);
    if (end - begin > 1) {
      for (std::size_t r = begin; r < end; ++r) ranked_[r].group = static_cast<std::uint32_t>(groups_);
      ++groups_;
    }
    begin = end;
  }
  rank_.reserve(ranked_.size());
  for (std::size_t r = 0; r < ranked_.size(); ++r) {
    rank_.emplace(ranked_[r].pair, static_cast<std::uint32_t>(r));
  }
}

// The working state of one apply() call.
class LearnedPass {
 public:
  using Pos = std::uint32_t;

  LearnedPass(const LearnedOrder& order, const std::vector<TokenId>& ids)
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
  static constexpr Pos kEnd = 0xFFFFFFFF;
  static constexpr Pos kDead = 0xFFFFFFFE;

  struct Node {
    Pos prev;  // kEnd for the first node
    Pos next;  // kEnd for the last node, kDead once unlinked
    TokenId id;
  };

  using Merge = LearnedOrder::Merge;

  // Whether a window of `pair` starts at `at`: a live node with a successor.
  bool is_window(Pos at, TokenPair pair) const {
    const Node& node = nodes_[at];
    return node.next < kDead && node.id == pair.first && nodes_[node.next].id == pair.second;
  }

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
      if (is_window(at, merge.pair)) merge_at(at, merge.merged);
    }
    // Reuse the larger buffer for the windows still to come.
    if (positions_[rank].empty()) {
      at_list.clear();
      positions_[rank].swap(at_list);
    }
  }

  void merge_at(Pos at, TokenId merged) {
    Node& node = nodes_[at];
    Node& right = nodes_[node.next];
    const Pos after = right.next;
    right.next = kDead;
    node.id = merged;
    node.next = after;
    if (after != kEnd) nodes_[after].prev = at;
    if (node.prev != kEnd) add_window(node.prev);
    if (after != kEnd) add_window(at);
  }

  const LearnedOrder& order_;
  std::vector<Node> nodes_;
  std::vector<std::vector<Pos>> positions_;  // per rank
  std::vector<std::uint8_t> queued_;         // per group leader
  std::vector<std::uint32_t> queue_;         // min-heap of group leaders
  std::vector<std::vector<Pos>> group_heaps_;
};

std::vector<TokenId> LearnedOrder::apply(std::vector<TokenId> ids) const {
  if (ids.size() < 2 || ranked_.empty()) return ids;
  if (ids.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw std::length_error("too many ids for one sequence");
  }
  LearnedPass pass(*this, ids);
  pass.run();
  return pass.ids();
}

}  // namespace tavrel
