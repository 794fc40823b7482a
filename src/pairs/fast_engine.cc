#include "pairs/fast_engine.h"

#include <algorithm>
#include <new>

#include "base/memory.h"

namespace tavrel {
namespace {

constexpr std::size_t kPrefetchAhead = 8;
constexpr std::size_t kFillAhead = 16;

// Positions a list gets room for when its first window is recorded.
constexpr std::size_t kFirstListRoom = 6;

// The heap is rebuilt once it holds more than twice as many entries as there
// are live pairs, plus 1024: each rebuild is linear and removes at least half
// of the entries, so it costs O(1) per push; the 1024 spares small heaps a
// rebuild at every merge.
constexpr std::size_t kHeapLiveFactor = 2;
constexpr std::size_t kHeapSpare = 1024;

// The node array is compacted when fewer than half of its nodes are live.
// Each compaction is linear in the live nodes and at least halves the array,
// so compactions cost O(1) per removed node all in all, while later merges
// visit nodes that lie closer together. Compaction also bounds the dead
// entries of the lists, which are not otherwise dropped before their pair is
// merged or leaves the sequence: each removed node leaves at most two dead
// entries (the windows on either side of the merged one), so the lists hold
// at most the live windows plus twice the nodes removed since the last
// compaction, less than the array's size. Arrays of fewer than 32 nodes are
// not worth it.
constexpr std::size_t kCompactMinNodes = 32;

// A merge with this many windows or more looks the pairs of the windows it
// creates up in the neighbour tables (two 65536-slot arrays, allocated on
// first use); smaller merges, as in encoding short texts, use the hash index.
constexpr std::size_t kCacheMinSites = 1024;

// Building a long sequence looks pairs of its first 512 distinct ids up in a
// direct table (1 MB, freed after the build) before the hash index.
constexpr std::size_t kSmallIds = 512;
constexpr std::size_t kSmallTableMinIds = 1 << 16;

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

FastEngine::FastEngine(std::vector<TokenId> ids) : capacity_(ids.size()), size_(ids.size()) {
  const Pos n = static_cast<Pos>(ids.size());
  nodes_.reset(static_cast<Node*>(std::malloc(std::max<std::size_t>(n, 1) * sizeof(Node))));
  if (!nodes_) throw std::bad_alloc();
  // Merges read nodes and pair states all over these arrays: on huge pages
  // most of those reads no longer miss the TLB (training: about a tenth
  // faster). An untouched huge page still takes no memory.
  advise_huge_pages(nodes_.get(), std::max<std::size_t>(n, 1) * sizeof(Node));
  for (Pos i = 0; i < n; ++i) {
    nodes_[i] = {i + 1 == n ? kEnd : i + 1, kNoPair};
  }
  if (n > 0) last_id_ = ids[n - 1];

  // Room for the pairs that merges create, taken up front: growing these by
  // doubling would hold the old and the new array at once. Pages not yet
  // used take no memory.
  pairs_.reserve(n / 2 + 1024);
  pair_of_.reserve(pairs_.capacity());
  advise_huge_pages(pairs_.data(), pairs_.capacity() * sizeof(PairState));
  advise_huge_pages(pair_of_.data(), pair_of_.capacity() * sizeof(TokenPair));
  // The table's rows and columns go to the first kSmallIds distinct ids of
  // the sequence, whatever their values: a sequence that merges have run
  // over holds large merged ids among its most frequent.
  std::vector<std::uint32_t> small;
  std::vector<std::uint16_t> slot_of;  // by id; kSmallIds for none
  std::uint16_t slots_taken = 0;
  if (n >= kSmallTableMinIds) {
    small.assign(kSmallIds * kSmallIds, kNoPair);
    slot_of.assign(std::size_t{1} << 16, kSmallIds);
  }
  auto slot_for = [&](TokenId id) {
    std::uint16_t& slot = slot_of[id];
    if (slot == kSmallIds && slots_taken < kSmallIds) slot = slots_taken++;
    return slot;
  };
  for (Pos i = 0; i + 1 < n; ++i) {
    const TokenPair pair{ids[i], ids[i + 1]};
    std::uint32_t index;
    const std::size_t row = small.empty() ? kSmallIds : slot_for(pair.first);
    const std::size_t column = small.empty() ? kSmallIds : slot_for(pair.second);
    if (row < kSmallIds && column < kSmallIds) {
      std::uint32_t& slot = small[row * kSmallIds + column];
      if (slot == kNoPair) slot = index_of(pair);
      index = slot;
    } else {
      index = index_of(pair);
    }
    nodes_[i].pair_index = index;
    ++pairs_[index].count;
  }
  live_pairs_ = pairs_.size();
  // The lists and the heap wait for the first merge.
}

std::vector<TokenId> FastEngine::ids() const {
  std::vector<TokenId> out;
  out.reserve(size_);
  // Node 0 is never unlinked: a merge unlinks only the right node of a window.
  for (Pos q = size_ == 0 ? kEnd : 0; q != kEnd; q = nodes_[q].next) out.push_back(id_at(q));
  return out;
}

std::optional<PairCount> FastEngine::most_frequent() {
  if (size_ < 2) return std::nullopt;
  if (!prepared_) {
    // No merge yet: the pairs are indexed in the order of their first
    // windows, so among equal counts the lowest index is the choice.
    std::uint32_t best = 0;
    for (std::uint32_t index = 1; index < pairs_.size(); ++index) {
      if (pairs_[index].count > pairs_[best].count) best = index;
    }
    return PairCount{pair_of_[best], pairs_[best].count};
  }
  if (!clean_top()) return std::nullopt;
  const std::uint32_t index = heap_.front().pair_index;
  return PairCount{pair_of_[index], pairs_[index].count};
}

std::optional<PairCount> FastEngine::most_frequent_untried(std::span<const TokenPair> tried) {
  if (size_ < 2) return std::nullopt;
  prepare();
  // Lift tried pairs off the top until an untried one shows, then put them
  // back: the cost is the number of tried pairs that rank above the answer.
  std::optional<PairCount> best;
  held_.clear();
  while (clean_top()) {
    const std::uint32_t index = heap_.front().pair_index;
    if (std::find(tried.begin(), tried.end(), pair_of_[index]) == tried.end()) {
      best = PairCount{pair_of_[index], pairs_[index].count};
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
  const std::uint32_t target = found->second;
  prepare();
  ++merge_stamp_;
  touched_.clear();

  // The windows of the pair, left to right. Windows the pass creates go to
  // the pair's now empty list and are not visited: one pass, like merge_pair.
  const std::vector<Pos> sites = take_sites(target);
  const bool cached = sites.size() >= kCacheMinSites;
  if (cached && cache_.left.empty()) {
    cache_.left.resize(std::size_t{1} << 16);
    cache_.right.resize(std::size_t{1} << 16);
  }

  for (std::size_t k = 0; k < sites.size(); ++k) {
    // The sites are scattered over the sequence; fetching a few ahead hides
    // most of the cache misses, which dominate the pass.
    if (k + kPrefetchAhead < sites.size()) {
      const Pos ahead = sites[k + kPrefetchAhead];
      // The window's node and, in a dense stretch, its neighbours'.
      __builtin_prefetch(&nodes_[ahead]);
      __builtin_prefetch(&nodes_[ahead - (ahead > 0)]);
      __builtin_prefetch(&nodes_[std::min<std::size_t>(ahead + 2, capacity_ - 1)]);
    }
    const Pos left = sites[k];
    // Only nodes left of `left` have changed so far, so a window here is one
    // of the sequence the pass started from, unless an earlier replacement
    // took its left node (a run: 5 5 5 replaces at 0 and unlinks 1).
    if (!is_window(left, target)) continue;
    const Pos right = nodes_[left].next;
    const Pos before = live_before(left);
    const Pos after = nodes_[right].next;

    // We have three windows [before, left], [left, right], [right, after]
    // that disappear, and two [before, m], [m, after] that appear. The ids
    // of `before` and `after` come with the pairs of the windows that go.
    TokenId before_id = 0;
    TokenId after_id = 0;
    if (before != kEnd) {
      before_id = pair_of_[nodes_[before].pair_index].first;
      remove_window(nodes_[before].pair_index);
    }
    remove_window(target);
    if (after != kEnd) {
      after_id = pair_of_[nodes_[right].pair_index].second;
      remove_window(nodes_[right].pair_index);
    } else {
      last_id_ = merged;
    }

    nodes_[left].next = after;
    nodes_[right].next = left;
    nodes_[right].pair_index = kUnlinked;
    --size_;

    if (before != kEnd) {
      nodes_[before].pair_index = add_window(before, index_with_left(before_id, merged, cached));
    }
    nodes_[left].pair_index =
        after != kEnd ? add_window(left, index_with_right(merged, after_id, cached)) : kNoPair;
  }
  settle_touched();
  if (capacity_ >= kCompactMinNodes && 2 * size_ < capacity_) {
    compact();
  }
}

FastEngine::Pos FastEngine::live_before(Pos pos) {
  if (pos == 0) return kEnd;  // node 0 is never unlinked
  const Pos near = pos - 1;
  if (nodes_[near].pair_index != kUnlinked) return near;
  Pos live = nodes_[near].next;
  while (nodes_[live].pair_index == kUnlinked) live = nodes_[live].next;
  // The nodes after `live` up to `near` are all unlinked: linking `near`
  // straight to `live` makes the next search from here one step.
  nodes_[near].next = live;
  return live;
}

std::uint32_t FastEngine::index_of(TokenPair pair) {
  auto [it, inserted] = index_.try_emplace(pair, static_cast<std::uint32_t>(pairs_.size()));
  if (inserted) {
    pairs_.emplace_back();
    pair_of_.push_back(pair);
  }
  return it->second;
}

std::uint32_t FastEngine::index_with_left(TokenId x, TokenId merged, bool cached) {
  if (!cached) return index_of({x, merged});
  NeighbourCache::Slot& slot = cache_.left[x];
  if (slot.stamp != merge_stamp_) slot = {merge_stamp_, index_of({x, merged})};
  return slot.pair_index;
}

std::uint32_t FastEngine::index_with_right(TokenId merged, TokenId y, bool cached) {
  if (!cached) return index_of({merged, y});
  NeighbourCache::Slot& slot = cache_.right[y];
  if (slot.stamp != merge_stamp_) slot = {merge_stamp_, index_of({merged, y})};
  return slot.pair_index;
}

void FastEngine::prepare() {
  if (prepared_) return;
  fill_lists();
  heap_.reserve(pairs_.capacity());
  rebuild_heap();
  prepared_ = true;
}

std::vector<FastEngine::Pos> FastEngine::take_sites(std::uint32_t index) {
  PairState& state = pairs_[index];
  std::vector<Pos> sites = std::move(state.positions);
  state.positions = {};
  if (state.ascending) {
    sites.erase(sites.begin(), sites.begin() + state.head);
  } else {
    std::sort(sites.begin(), sites.end());
    sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  }
  state.head = 0;
  state.ascending = true;
  return sites;
}

std::uint32_t FastEngine::add_window(Pos pos, std::uint32_t index) {
  PairState& state = pairs_[index];
  if (state.count++ == 0) ++live_pairs_;
  std::vector<Pos>& list = state.positions;
  // A merge creates windows left to right, and may create the same window
  // twice (merging (1, 2) into 1 in 1 2 1 2 creates (1, 1) at 0, removes it
  // at the second site and creates it again), so an entry equal to the last
  // one is already there. A non-empty list's last entry is never before its
  // head.
  if (list.empty() || pos > list.back()) {
    // The smallest block malloc hands out holds six positions: a new list
    // starts with that room instead of growing through 1, 2 and 4.
    if (list.capacity() == 0) list.reserve(kFirstListRoom);
    list.push_back(pos);
  } else if (pos < list.back()) {
    list.push_back(pos);
    state.ascending = false;
  }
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
    std::vector<Pos>& list = state.positions;
    if (state.count == 0) {
      list = {};  // release the list; any entry of the pair is now stale
      state.head = 0;
      state.ascending = true;
      state.queued_count = 0;
      continue;
    }
    if (!state.ascending) rewrite_list(index);
    // The queued entry may rank above the pair's figures, never below them
    // (see clean_top()): a pair that lost windows needs no new entry, and
    // its first window is not looked for until its entry reaches the top.
    if (state.count < state.queued_count) continue;
    if (state.count == state.queued_count && first_window(index) >= state.queued_first) continue;
    push_entry(index);
  }
  if (heap_.size() > kHeapLiveFactor * live_pairs_ + kHeapSpare) rebuild_heap();
}

void FastEngine::rewrite_list(std::uint32_t index) {
  PairState& state = pairs_[index];
  std::vector<Pos>& list = state.positions;
  std::erase_if(list, [&](Pos pos) { return !is_window(pos, index); });
  if (!state.ascending) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  state.head = 0;
  state.ascending = true;
}

FastEngine::Pos FastEngine::first_window(std::uint32_t index) {
  PairState& state = pairs_[index];
  while (!is_window(state.positions[state.head], index)) ++state.head;
  return state.positions[state.head];
}

// REQUIRES: the pair's count is positive.
void FastEngine::push_entry(std::uint32_t index) {
  PairState& state = pairs_[index];
  state.queued_count = state.count;
  state.queued_first = first_window(index);
  heap_.push_back({state.count, state.queued_first, index});
  std::push_heap(heap_.begin(), heap_.end(), Worse{});
}

// Each live pair's latest entry (the one with its queued figures) ranks at
// or above its actual figures; any other entry is stale. So when the top is
// a latest entry with the actual figures, no pair ranks above it. A latest
// entry that ranks above its pair is replaced by one with the actual figures.
bool FastEngine::clean_top() {
  while (!heap_.empty()) {
    const HeapEntry top = heap_.front();
    const PairState& state = pairs_[top.pair_index];
    const bool latest = state.queued_count == top.count && state.queued_first == top.first;
    if (latest && state.count == top.count && first_window(top.pair_index) == top.first) {
      return true;
    }
    std::pop_heap(heap_.begin(), heap_.end(), Worse{});
    heap_.pop_back();
    if (latest) push_entry(top.pair_index);
  }
  return false;
}

void FastEngine::rebuild_heap() {
  heap_.clear();
  for (std::uint32_t index = 0; index < pairs_.size(); ++index) {
    PairState& state = pairs_[index];
    if (state.count == 0) continue;
    state.queued_count = state.count;
    state.queued_first = first_window(index);
    heap_.push_back({state.queued_count, state.queued_first, index});
  }
  std::make_heap(heap_.begin(), heap_.end(), Worse{});
}

void FastEngine::fill_lists() {
  // Each list sized to its count up front, then filled through a dense array
  // of write cursors: one pass over the nodes that touches no pair state.
  std::vector<Pos*> cursor(pairs_.size());
  for (std::uint32_t index = 0; index < pairs_.size(); ++index) {
    PairState& state = pairs_[index];
    state.positions.resize(state.count);
    cursor[index] = state.positions.data();
  }
  // The writes go to as many places as there are pairs: each is fetched a
  // few nodes ahead.
  for (Pos i = 0; i < capacity_; ++i) {
    if (i + kFillAhead < capacity_) {
      const std::uint32_t ahead = nodes_[i + kFillAhead].pair_index;
      if (ahead < kUnlinked) __builtin_prefetch(cursor[ahead], 1);
    }
    if (nodes_[i].pair_index < kUnlinked) *cursor[nodes_[i].pair_index]++ = i;
  }
}

void FastEngine::compact() {
  // The lists name old positions: release them before the nodes move, so
  // that the rebuilt lists reuse their memory.
  for (PairState& state : pairs_) {
    state.positions = {};
    state.head = 0;
    state.ascending = true;
  }
  // Node 0 is live and stays first; every live node moves to a slot at or
  // before its own, so no live node is overwritten before it is read.
  Pos slot = 0;
  for (Pos q = 0; q != kEnd; ++slot) {
    Node node = nodes_[q];
    q = node.next;
    node.next = q == kEnd ? kEnd : slot + 1;
    nodes_[slot] = node;
  }
  capacity_ = size_;
  // Shrinking in place: the memory past the live nodes goes back.
  if (Node* shrunk = static_cast<Node*>(std::realloc(nodes_.get(), capacity_ * sizeof(Node)))) {
    static_cast<void>(nodes_.release());
    nodes_.reset(shrunk);
  }
  fill_lists();
  // Positions changed but not their order, so the choice order is unchanged;
  // the entries name old positions, though.
  rebuild_heap();
}

}  // namespace tavrel
