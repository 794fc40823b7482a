#include "pairs/token_walk.h"

#include <algorithm>
#include <array>
#include <bit>

#include "base/failure.h"

namespace tavrel {

TokenWalk::TokenWalk(const Record::Merges& merges)
    : merged_ids_(kIdSpace / 64, 0), reachable_(kIdSpace / 64, 0) {
  // Per-id tables cover the ids of the merges; ids above are base ids that
  // no token holds.
  std::size_t span = 0;
  for (const auto& [pair, merged] : merges) {
    span = std::max<std::size_t>({span, pair.first + 1u, pair.second + 1u, merged + 1u});
  }
  parts_.resize(span);
  length_.assign(span, 1);
  prefix_.assign(span, 0);
  root_.assign(span, 0);
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < 2 * merges.size()) ++bits;
  merge_slots_.assign(std::size_t{1} << bits, 0);
  merge_shift_ = 64 - bits;
  std::vector<TokenId> order;  // merged ids, smallest first
  order.reserve(merges.size());
  for (const auto& [pair, merged] : merges) {
    const std::uint32_t key = pair.packed();
    std::size_t at = merge_slot(key);
    while (merge_slots_[at] != 0) at = (at + 1) & (merge_slots_.size() - 1);
    merge_slots_[at] = (std::uint64_t{key} << 32) | (std::uint32_t{merged} + 1);
    parts_[merged] = pair;
    merged_ids_[merged >> 6] |= std::uint64_t{1} << (merged & 63);
    order.push_back(merged);
  }
  std::sort(order.begin(), order.end());
  // Parts come before the ids they make. A merged id is reachable when both
  // parts are and no other merge crosses between them before it: then the
  // two halves of its string merge as they would alone, into its parts.
  for (TokenId id : order) {
    const TokenPair pair = parts_[id];
    const auto holds = [&](TokenId part) { return !is_merged(part) || reachable(part); };
    if (holds(pair.first) && holds(pair.second) && compatible(pair.first, pair.second, id)) {
      reachable_[id >> 6] |= std::uint64_t{1} << (id & 63);
    }
    length_[id] = std::min(length_[pair.first] + length_[pair.second], kMaxLength + 1);
  }
  build_trie(order);
  match_runs();
}

void TokenWalk::match_runs() {
  run_match_.assign(root_.size(), {});
  // A model may hold id 65535: the count goes past every id.
  for (std::size_t at = 0; at < root_.size(); ++at) {
    const auto x = static_cast<TokenId>(at);
    RunMatch& match = run_match_[x];
    match = {1, x};
    if (root_[x] == 0) continue;
    for (std::uint32_t node = child(root_[x], x); node != 0; node = child(node, x)) {
      ++match.depth;
      if (token_[node] != kNoToken) match.token = static_cast<TokenId>(token_[node]);
    }
  }
}

bool TokenWalk::compatible(TokenId left, TokenId right, std::uint32_t limit) const {
  // In the result of S(left) S(right), each half merges as it would alone,
  // down the merge tree of its token, until some merge takes pieces of both.
  // At any moment the halves meet at the last piece of the left half, a node
  // of the left token's right spine (the token, its second part, that one's
  // second part, ..., down to a base id), and the first piece of the right
  // half, a node of the right token's left spine. A piece lives from its own
  // merged id (a base id from the start) until the id of its parent on the
  // spine. The walk visits every two pieces that live at once, latest first,
  // stepping down the spine whose piece began later.
  //
  // Pieces p and q with a merge c = (p, q) cross when c comes while both
  // live: c > both merged ids, so c before the left piece's end and not after
  // the right piece's. Equality at the right matters only for p == q == a:
  // the right half then begins with a run of a that merges (a, a) in pass
  // c, and a left half whose last a is left over by that pass (an odd run)
  // takes the right half's first a.
  std::uint32_t left_end = limit;
  std::uint32_t right_end = limit;
  for (;;) {
    const std::uint32_t c = merged_of(left, right);
    if (c < left_end && c <= right_end) return false;
    const std::uint32_t left_start = is_merged(left) ? left : 0;
    const std::uint32_t right_start = is_merged(right) ? right : 0;
    if (left_start == 0 && right_start == 0) return true;
    if (left_start > right_start) {
      left_end = left;
      left = parts_[left].second;
    } else {
      right_end = right;
      right = parts_[right].first;
    }
  }
}

void TokenWalk::build_trie(const std::vector<TokenId>& order) {
  std::vector<TokenId> tokens;
  for (TokenId id : order) {
    if (reachable(id)) tokens.push_back(id);
  }
  // Shortest first: a token's shorter prefixes are in the trie before it,
  // and the tokens left out are the longest.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [&](TokenId a, TokenId b) { return length_[a] < length_[b]; });
  std::size_t kept = 0;
  std::size_t nodes = 1 + root_.size();  // the unused node 0 and the roots, at most
  for (; kept < tokens.size(); ++kept) {
    const std::uint32_t length = length_[tokens[kept]];
    if (length > kMaxLength || nodes + length > kTrieNodes) {
      longest_ = length;
      break;
    }
    nodes += length;
  }
  tokens.resize(kept);
  unsigned bits = 4;
  while ((std::size_t{1} << bits) < 2 * (nodes - root_.size())) ++bits;
  edges_.assign(std::size_t{1} << bits, 0);
  edge_shift_ = 64 - bits;
  token_.assign(1, kNoToken);

  std::vector<TokenId> spelled;
  const auto spell = [&](TokenId token) {
    spelled.clear();
    std::vector<TokenId> stack{token};
    while (!stack.empty()) {
      const TokenId id = stack.back();
      stack.pop_back();
      if (!is_merged(id)) {
        spelled.push_back(id);
      } else {
        stack.push_back(parts_[id].second);
        stack.push_back(parts_[id].first);
      }
    }
  };
  const auto new_node = [&](std::uint32_t token) {
    token_.push_back(token);
    return static_cast<std::uint32_t>(token_.size() - 1);
  };
  for (TokenId token : tokens) {
    spell(token);
    std::uint32_t& root = root_[spelled[0]];
    if (root == 0) root = new_node(spelled[0]);
    std::uint32_t node = root;
    TokenId prefix = spelled[0];
    for (std::size_t i = 1; i < spelled.size(); ++i) {
      std::uint32_t next = child(node, spelled[i]);
      if (next == 0) {
        next = new_node(i + 1 == spelled.size() ? token : kNoToken);
        const std::uint64_t key = (std::uint64_t{node} << 16) | spelled[i];
        std::size_t at = edge_slot(key);
        while (edges_[at] != 0) at = (at + 1) & (edges_.size() - 1);
        edges_[at] = (key << kNodeBits) | next;
      } else if (i + 1 == spelled.size()) {
        token_[next] = token;
      }
      if (i + 1 < spelled.size() && token_[next] != kNoToken)
        prefix = static_cast<TokenId>(token_[next]);
      node = next;
    }
    prefix_[token] = prefix;
  }
}

std::uint32_t TokenWalk::longest_match(const TokenId* ids, std::size_t size) const {
  std::uint32_t best = ids[0];
  std::uint32_t node = ids[0] < root_.size() ? root_[ids[0]] : 0;
  for (std::size_t i = 1; node != 0 && i < size; ++i) {
    node = child(node, ids[i]);
    if (node != 0 && token_[node] != kNoToken) best = token_[node];
  }
  return best;
}

std::vector<TokenId> TokenWalk::apply(const std::vector<TokenId>& ids) const {
  const std::size_t n = ids.size();
  std::vector<TokenId> out;
  if (n == 0) return out;
  out.reserve(n);
  // Positions found to lead nowhere: no compatible cover of the rest starts
  // there after the (one) compatible cover of what comes before.
  std::vector<std::uint64_t> nowhere(n / 64 + 1, 0);
  const auto leads_nowhere = [&](std::size_t pos) { return (nowhere[pos >> 6] >> (pos & 63)) & 1; };
  // Along a long run of one id the same match and the same checks come
  // again and again (the longest token, refused, then each shorter prefix
  // of it in turn): the match is taken from run_match_ where the run goes
  // on past the trie's path of that id (the end of the known run is kept),
  // and checks are kept in a table of two slots per pair's hash.
  std::size_t run_begin = 0;
  std::size_t run_end = 0;  // [run_begin, run_end): ids equal to ids[run_begin]
  const auto match = [&](std::size_t at) {
    const TokenId x = ids[at];
    if (x < run_match_.size() && run_match_[x].depth > 2) {
      if (at < run_begin || at >= run_end || ids[run_begin] != x) {
        run_begin = at;
        run_end = at + 1;
        while (run_end < n && ids[run_end] == x) ++run_end;
      }
      if (run_end - at > run_match_[x].depth) return run_match_[x].token;
    }
    return static_cast<TokenId>(longest_match(ids.data() + at, n - at));
  };
  struct Checked {
    std::uint32_t pair = 0;  // left << 16 | right
    bool filled = false;
    bool compatible = false;
  };
  std::array<Checked, 512> checked{};
  const auto check = [&](TokenId left, TokenId right) {
    const std::uint32_t pair = (std::uint32_t{left} << 16) | right;
    const std::size_t at = ((pair * 0x9E3779B1u) >> 23) & ~std::size_t{1};
    for (std::size_t i = at; i < at + 2; ++i) {
      if (checked[i].filled && checked[i].pair == pair) return checked[i].compatible;
    }
    // The second slot takes the first's entry, which makes way.
    checked[at + 1] = checked[at];
    checked[at] = {pair, true, compatible(left, right)};
    return checked[at].compatible;
  };
  std::size_t pos = 0;
  TokenId token = match(0);
  for (;;) {
    const std::size_t end = pos + length(token);
    if (!leads_nowhere(end) && (out.empty() || check(out.back(), token))) {
      out.push_back(token);
      pos = end;
      if (pos == n) return out;
      token = match(pos);
      continue;
    }
    // A base id has no shorter prefix: its position leads nowhere, and the
    // last kept token gives way to its next prefix.
    while (!is_merged(token)) {
      nowhere[pos >> 6] |= std::uint64_t{1} << (pos & 63);
      if (out.empty()) fail("token walk found no cover");
      token = out.back();
      out.pop_back();
      pos -= length(token);
    }
    token = prefix_[token];
  }
}

std::size_t TokenWalk::memory() const {
  return (merged_ids_.size() + reachable_.size() + merge_slots_.size() + edges_.size()) * 8 +
         parts_.size() * sizeof(TokenPair) + (length_.size() + root_.size() + token_.size()) * 4 +
         prefix_.size() * sizeof(TokenId) + run_match_.size() * sizeof(RunMatch);
}

}  // namespace tavrel
