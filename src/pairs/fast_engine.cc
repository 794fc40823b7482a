#include "pairs/fast_engine.h"

#include <algorithm>
#include <functional>

namespace tavrel {
namespace {

constexpr std::size_t kPrefetchAhead = 8;

// Max-heap order of the choice: `a` sorts below `b` when it has the lower
// count or, at equal counts, the later first window. First positions of
// different pairs always differ, so this is a total order on live pairs and
// the top is exactly the pair the insertion-ordered recount would choose.
struct Worse {
  template <typename Entry>
  bool operator()(const Entry& a, const Entry& b) const {
    if (a.count != b.count) return a.count < b.count;
    return a.first > b.first;
  }
};

}  // namespace

FastEngine::FastEngine(std::vector<TokenId> ids) : nodes_(ids.size()), size_(ids.size()) {
  const Pos n = static_cast<Pos>(ids.size());
  for (Pos i = 0; i < n; ++i) {
    nodes_[i] = {i == 0 ? kEnd : i - 1, i + 1 == n ? kEnd : i + 1, kNoPair, ids[i]};
  }
  // Positions arrive in increasing order, so each list is already a sorted
  // (hence valid) min-heap.
  for (Pos i = 0; i + 1 < n; ++i) {
    const std::uint32_t index = index_of({ids[i], ids[i + 1]});
    nodes_[i].pair = index;
    ++pairs_[index].count;
  }
  // Second pass with the lists sized up front: no regrowth.
  for (PairState& state : pairs_) state.positions.reserve(state.count);
  for (Pos i = 0; i + 1 < n; ++i) pairs_[nodes_[i].pair].positions.push_back(i);
  live_pairs_ = pairs_.size();
  heap_.reserve(pairs_.size());
  for (std::uint32_t index = 0; index < pairs_.size(); ++index) push_entry(index);
}

std::vector<TokenId> FastEngine::ids() const {
  std::vector<TokenId> out;
  out.reserve(size_);
  // Node 0 is never unlinked: a merge unlinks only the right node of a window.
  for (Pos q = size_ == 0 ? kEnd : 0; q != kEnd; q = nodes_[q].next) out.push_back(nodes_[q].id);
  return out;
}

std::optional<PairCount> FastEngine::most_frequent() {
  if (size_ < 2 || !clean_top()) return std::nullopt;
  const PairState& state = pairs_[heap_.front().pair_index];
  return PairCount{state.pair, state.count};
}

std::optional<PairCount> FastEngine::most_frequent_untried(std::span<const TokenPair> tried) {
  if (size_ < 2) return std::nullopt;
  // Lift tried pairs off the top until an untried one shows, then put them
  // back: the cost is the number of tried pairs that rank above the answer.
  std::optional<PairCount> best;
  held_.clear();
  while (clean_top()) {
    const PairState& state = pairs_[heap_.front().pair_index];
    if (std::find(tried.begin(), tried.end(), state.pair) == tried.end()) {
      best = PairCount{state.pair, state.count};
      break;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Worse{});
    held_.push_back(heap_.back());
    heap_.pop_back();
  }
  for (const HeapEntry& entry : held_) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), Worse{});
  }
  return best;
}

void FastEngine::merge(TokenPair pair, TokenId merged) {
  auto found = index_.find(pair);
  if (found == index_.end() || pairs_[found->second].count == 0) return;
  const std::uint32_t pair_index = found->second;
  ++merge_stamp_;
  touched_.clear();

  // The windows of the pair, left to right. Windows the pass creates go to
  // the pair's now empty list and are not visited: one pass, like merge_pair.
  std::vector<Pos> sites = std::move(pairs_[pair_index].positions);
  pairs_[pair_index].positions.clear();
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());

  for (std::size_t k = 0; k < sites.size(); ++k) {
    // The sites are scattered over the sequence; fetching a few ahead hides
    // most of the cache misses, which dominate the pass.
    if (k + kPrefetchAhead < sites.size()) __builtin_prefetch(&nodes_[sites[k + kPrefetchAhead]]);
    const Pos left = sites[k];
    // Only nodes left of `left` have changed so far, so a window here is one
    // of the sequence the pass started from, unless an earlier replacement
    // took its left node (a run: 5 5 5 replaces at 0 and unlinks 1).
    if (!is_window(left, pair_index)) continue;
    const Pos right = nodes_[left].next;
    const Pos before = nodes_[left].prev;
    const Pos after = nodes_[right].next;

    // We have three windows [before, left], [left, right], [right, after]
    // that disappear, and two [before, m], [m, after] that appear.
    if (before != kEnd) remove_window(nodes_[before].pair);
    remove_window(pair_index);
    if (after != kEnd) remove_window(nodes_[right].pair);

    nodes_[left].id = merged;
    nodes_[left].next = after;
    if (after != kEnd) nodes_[after].prev = left;
    nodes_[right].prev = kDead;
    nodes_[right].next = kDead;
    nodes_[right].pair = kNoPair;
    --size_;

    if (before != kEnd) nodes_[before].pair = add_window(before, {nodes_[before].id, merged});
    nodes_[left].pair = after != kEnd ? add_window(left, {merged, nodes_[after].id}) : kNoPair;
  }
  settle_touched();
}

std::uint32_t FastEngine::index_of(TokenPair pair) {
  auto [it, inserted] = index_.try_emplace(pair, static_cast<std::uint32_t>(pairs_.size()));
  if (inserted) {
    pairs_.emplace_back();
    pairs_.back().pair = pair;
  }
  return it->second;
}

std::uint32_t FastEngine::add_window(Pos pos, TokenPair pair) {
  const std::uint32_t index = index_of(pair);
  PairState& state = pairs_[index];
  if (state.count++ == 0) ++live_pairs_;
  state.positions.push_back(pos);
  std::push_heap(state.positions.begin(), state.positions.end(), std::greater<Pos>{});
  touch(index);
  return index;
}

// The position stays in the pair's list; it is dropped once found dead.
void FastEngine::remove_window(std::uint32_t index) {
  if (--pairs_[index].count == 0) --live_pairs_;
  touch(index);
}

void FastEngine::touch(std::uint32_t index) {
  if (pairs_[index].stamp == merge_stamp_) return;
  pairs_[index].stamp = merge_stamp_;
  touched_.push_back(index);
}

void FastEngine::settle_touched() {
  for (std::uint32_t index : touched_) {
    PairState& state = pairs_[index];
    std::vector<Pos>& heap = state.positions;
    if (state.count == 0) {
      heap = {};  // release the list; any entry of the pair is now stale
      state.queued_count = 0;
      continue;
    }
    if (heap.size() > 2 * std::size_t{state.count} + 16) {
      // Mostly dead positions: keep the live ones, sorted, which is a heap.
      std::erase_if(heap, [&](Pos pos) { return !is_window(pos, index); });
      std::sort(heap.begin(), heap.end());
      heap.erase(std::unique(heap.begin(), heap.end()), heap.end());
    } else {
      while (!is_window(heap.front(), index)) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<Pos>{});
        heap.pop_back();
      }
    }
    // The entry already queued still holds when neither figure moved.
    if (state.queued_count == state.count && state.first == heap.front()) continue;
    push_entry(index);
  }
  if (heap_.size() > 2 * live_pairs_ + 1024) rebuild_heap();
}

// REQUIRES: the pair's count is positive and the top of its list is live.
void FastEngine::push_entry(std::uint32_t index) {
  PairState& state = pairs_[index];
  state.queued_count = state.count;
  state.first = state.positions.front();
  heap_.push_back({state.count, state.first, index});
  std::push_heap(heap_.begin(), heap_.end(), Worse{});
}

bool FastEngine::clean_top() {
  while (!heap_.empty()) {
    const HeapEntry& top = heap_.front();
    const PairState& state = pairs_[top.pair_index];
    if (state.count == top.count && state.first == top.first) return true;
    std::pop_heap(heap_.begin(), heap_.end(), Worse{});
    heap_.pop_back();
  }
  return false;
}

void FastEngine::rebuild_heap() {
  heap_.clear();
  for (std::uint32_t index = 0; index < pairs_.size(); ++index) {
    const PairState& state = pairs_[index];
    if (state.count > 0) heap_.push_back({state.count, state.first, index});
  }
  std::make_heap(heap_.begin(), heap_.end(), Worse{});
}

}  // namespace tavrel
