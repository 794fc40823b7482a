#include "pairs/token_automaton.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <utility>

#include "base/failure.h"

namespace tavrel {

TokenAutomaton::TokenAutomaton(const Record::Merges& merges) : walk_(merges) {
  build_cells();
  mark_joins();
  // Two slots per pair of the trie's tokens at most: a model's tokens seldom
  // make more distinct neighbours than the largest table holds.
  const std::size_t tokens = walk_.token_.size();
  check_bits_ = kMinCheckBits;
  while (check_bits_ < kCheckBits && (std::size_t{1} << check_bits_) < 2 * tokens * tokens) {
    ++check_bits_;
  }
  checks_ = std::vector<std::atomic<std::uint16_t>>(std::size_t{1} << check_bits_);
}

bool TokenAutomaton::compatible(TokenId left, TokenId right) const {
  const std::uint32_t mixed = ((std::uint32_t{left} << 16) | right) * 0x9E3779B1u;
  std::atomic<std::uint16_t>& slot = checks_[mixed >> (32 - check_bits_)];
  const auto kept = static_cast<std::uint16_t>(((mixed << check_bits_) >> check_bits_ << 2) | 2);
  std::uint16_t got = slot.load(std::memory_order_relaxed);
  if ((got & ~1u) != kept) {
    got = static_cast<std::uint16_t>(kept | (walk_.compatible(left, right) ? 1 : 0));
    slot.store(got, std::memory_order_relaxed);
  }
  return (got & 1) != 0;
}

void TokenAutomaton::build_cells() {
  // The hashed trie's edges, grouped by parent node and sorted by id.
  const std::size_t nodes = walk_.token_.size();
  std::vector<std::uint32_t> first(nodes + 1, 0);
  const std::uint64_t node_mask = (std::uint64_t{1} << TokenWalk::kNodeBits) - 1;
  for (const std::uint64_t edge : walk_.edges_) {
    if (edge != 0) ++first[((edge >> TokenWalk::kNodeBits) >> 16) + 1];
  }
  for (std::size_t node = 0; node < nodes; ++node) first[node + 1] += first[node];
  std::vector<std::pair<TokenId, std::uint32_t>> children(first[nodes]);  // (id, child)
  std::vector<std::uint32_t> filled(first.begin(), first.end() - 1);
  for (const std::uint64_t edge : walk_.edges_) {
    if (edge == 0) continue;
    const std::uint64_t key = edge >> TokenWalk::kNodeBits;
    children[filled[key >> 16]++] = {static_cast<TokenId>(key & 0xFFFF),
                                     static_cast<std::uint32_t>(edge & node_mask)};
  }
  for (std::size_t node = 0; node < nodes; ++node) {
    std::sort(children.begin() + first[node], children.begin() + first[node + 1]);
  }

  roots_ = static_cast<std::uint32_t>(walk_.root_.size());
  links_.assign(roots_, Link{0, kRoot});
  ends_.assign(roots_, kNoToken);
  // Nodes of the hashed trie with their cells, parents first.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queue;
  for (std::size_t x = 0; x < walk_.root_.size(); ++x) {
    if (walk_.root_[x] != 0) queue.emplace_back(walk_.root_[x], static_cast<std::uint32_t>(x));
  }
  // A node's children take the first base at which all their cells are
  // free, looked for among the first kTries free cells from the lowest one
  // on (as the first child's cell), else past the last cell taken. `taken`
  // marks the cells in use, roots included.
  constexpr int kTries = 4096;
  std::vector<std::uint64_t> taken((roots_ + 63) / 64, 0);
  const auto is_free = [&](std::size_t at) {
    return (at >> 6) >= taken.size() || !((taken[at >> 6] >> (at & 63)) & 1);
  };
  const auto take = [&](std::size_t at) {
    if ((at >> 6) >= taken.size()) taken.resize(2 * (at >> 6) + 1, 0);
    taken[at >> 6] |= std::uint64_t{1} << (at & 63);
  };
  // The first free cell from `at` on.
  const auto next_free = [&](std::size_t at) {
    for (std::size_t word = at >> 6; word < taken.size(); ++word) {
      std::uint64_t free = ~taken[word];
      if (word == at >> 6) free &= ~std::uint64_t{0} << (at & 63);
      if (free != 0) return word * 64 + static_cast<std::size_t>(std::countr_zero(free));
    }
    return std::max(at, taken.size() * 64);
  };
  for (std::size_t x = 0; x < roots_; ++x) take(x);
  std::size_t cursor = next_free(roots_);  // every cell below it is taken
  std::size_t top = roots_;                // every cell from it on is free
  std::uint32_t highest_base = 0;
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const auto [node, cell] = queue[next];
    const auto begin = children.begin() + first[node];
    const auto end = children.begin() + first[node + 1];
    if (begin == end) continue;
    const std::size_t low = begin->first;
    std::size_t at = cursor;
    for (int tries = 0;; at = next_free(at + 1), ++tries) {
      if (tries == kTries) at = std::max(at, top);
      const std::size_t base = at - low;
      if (std::all_of(begin + 1, end,
                      [&](const auto& child) { return is_free(base + child.first); }))
        break;
    }
    const auto base = static_cast<std::uint32_t>(at - low);
    highest_base = std::max(highest_base, base);
    links_[cell].base = base;
    top = std::max(top, base + std::size_t{(end - 1)->first} + 1);
    if (links_.size() < top) {
      links_.resize(top);
      ends_.resize(top, kNoToken);
    }
    for (auto child = begin; child != end; ++child) {
      take(base + child->first);
      links_[base + child->first] = Link{0, cell};
      ends_[base + child->first] = walk_.token_[child->second];
      queue.emplace_back(child->second, base + child->first);
    }
    cursor = next_free(cursor);
  }
  const std::size_t size = std::max(links_.size(), std::size_t{highest_base} + roots_);
  links_.resize(size);
  links_.shrink_to_fit();
  ends_.resize(size, kNoToken);
  ends_.shrink_to_fit();
  // A root's entry of ends_, unused, says how deep the trie's path of its id
  // goes where a run of that id is matched from the walk's table.
  for (std::size_t x = 0; x < walk_.run_match_.size(); ++x) {
    if (walk_.run_match_[x].depth > 2) ends_[x] = walk_.run_match_[x].depth;
  }
}

void TokenAutomaton::mark_joins() {
  // The base ids each merged id begins and ends with; parts come first.
  const std::size_t span = walk_.parts_.size();
  std::vector<TokenPair> ends(span);
  joins_.assign(span, 0);
  for (std::size_t id = 0; id < span; ++id) {
    const auto token = static_cast<TokenId>(id);
    if (!walk_.is_merged(token)) {
      ends[id] = {token, token};
      continue;
    }
    const TokenPair parts = walk_.parts_[id];
    ends[id] = {ends[parts.first].first, ends[parts.second].second};
    const TokenId last = ends[parts.first].second;
    const TokenId first = ends[parts.second].first;
    joins_[last] |= std::uint64_t{1} << join_bit(first);
  }
}

TokenAutomaton::Match TokenAutomaton::longest_match(const TokenId* ids, std::size_t size) const {
  Match best{ids[0], 1};
  std::uint32_t node = ids[0];
  const Link* links = links_.data();
  const std::uint32_t* ends = ends_.data();
  for (std::size_t i = 1; i < size && ids[i] < roots_; ++i) {
    const std::uint32_t at = links[node].base + ids[i];
    if (links[at].check != node) break;
    node = at;
    const std::uint32_t token = ends[at];
    if (token != kNoToken) best = {static_cast<TokenId>(token), static_cast<std::uint32_t>(i + 1)};
  }
  return best;
}

std::vector<TokenId> TokenAutomaton::apply(std::vector<TokenId> ids) const {
  const std::size_t n = ids.size();
  if (n == 0) return ids;
  // The tokens and the positions that lead nowhere go to buffers that the
  // thread keeps for texts of up to kKept ids: a fresh buffer of some MB for
  // every text, given back after it, costs page faults, and unmapping in a
  // process of several threads stops the others.
  struct Scratch {
    std::vector<TokenId> out;
    std::vector<std::uint64_t> nowhere;
  };
  thread_local Scratch kept_scratch;
  Scratch fresh;
  Scratch& scratch = n <= kKept ? kept_scratch : fresh;
  if (scratch.out.size() < n) scratch.out.resize(n);
  scratch.nowhere.assign(n / 64 + 1, 0);
  const std::size_t kept = walk_over(ids.data(), n, scratch.out.data(), scratch.nowhere.data());
  std::copy(scratch.out.begin(), scratch.out.begin() + static_cast<std::ptrdiff_t>(kept),
            ids.begin());
  ids.resize(kept);
  return ids;
}

std::size_t TokenAutomaton::walk_over(const TokenId* ids, std::size_t n, TokenId* out,
                                      std::uint64_t* nowhere) const {
  std::size_t kept = 0;  // tokens of out so far
  // nowhere: positions found to lead nowhere (see TokenWalk::apply).
  const auto leads_nowhere = [&](std::size_t pos) { return (nowhere[pos >> 6] >> (pos & 63)) & 1; };
  // Along a long run of one id the match comes from the walk's table where
  // the run goes on past the trie's path of that id.
  std::size_t run_begin = 0;
  std::size_t run_end = 0;  // [run_begin, run_end): ids equal to ids[run_begin]
  const auto match = [&](std::size_t at) -> Match {
    const TokenId x = ids[at];
    if (x >= roots_) return {x, 1};
    if (ends_[x] != kNoToken) {
      if (at < run_begin || at >= run_end || ids[run_begin] != x) {
        run_begin = at;
        run_end = at + 1;
        while (run_end < n && ids[run_end] == x) ++run_end;
      }
      const TokenWalk::RunMatch& run = walk_.run_match_[x];
      if (run_end - at > run.depth) return {run.token, walk_.length(run.token)};
    }
    return longest_match(ids + at, n - at);
  };
  std::size_t pos = 0;
  Match next = match(0);
  for (;;) {
    const std::size_t end = pos + next.length;
    if (!leads_nowhere(end) &&
        (kept == 0 || apart(ids[pos - 1], ids[pos]) || compatible(out[kept - 1], next.token))) {
      out[kept++] = next.token;
      pos = end;
      if (pos == n) break;
      next = match(pos);
      continue;
    }
    // A base id has no shorter prefix: its position leads nowhere, and the
    // last kept token gives way to its next prefix.
    TokenId token = next.token;
    while (!walk_.is_merged(token)) {
      nowhere[pos >> 6] |= std::uint64_t{1} << (pos & 63);
      if (kept == 0) fail("token automaton found no cover");
      token = out[--kept];
      pos -= walk_.length(token);
    }
    token = walk_.prefix_[token];
    next = {token, walk_.length(token)};
  }
  return kept;
}

std::size_t TokenAutomaton::memory() const {
  return walk_.memory() + links_.size() * (sizeof(Link) + sizeof(std::uint32_t));
}

}  // namespace tavrel
