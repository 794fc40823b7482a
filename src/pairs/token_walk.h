// The learned order of a plain model in time linear in the sequence's length:
// a walk over the tokens' strings of base ids instead of a replay of merges.
//
// A plain model: every merged id belongs to one pair and is greater than both
// of its parts, and the sequences hold base ids only (LearnedOrder::plain()).
// The learned order is then the rank rule with the merged id as rank, and
// every merged id t spells a string S(t) of base ids. Two facts carry the walk:
// - t is in the result of some sequence only if it is the whole result of
//   S(t) ("reachable"); a base id is reachable.
// - Reachable tokens t1 .. tk are the result of S(t1) .. S(tk) if and only
//   if every two neighbours are the result of their two strings
//   ("compatible"). So the result of a prefix that ends between two tokens is
//   the one compatible cover of that prefix.
// The walk keeps the tokens of the result so far. From the end of the last
// one it takes the longest reachable token the sequence goes on with, and
// keeps it when it is compatible with the last one and does not end at a
// position found to lead nowhere; otherwise it tries the next shorter
// reachable token that is a prefix of it. When the single base id fails too,
// the position leads nowhere: the last kept token is dropped and its shorter
// prefixes are tried. A position is kept at most once before it is found to
// lead nowhere, so each position starts at most one descent through a chain
// of prefixes: O(n L) compatibility checks for n ids and tokens of at most L
// base ids, each a walk down the two tokens' merge trees.
//
// Immutable once built; apply() owns its working state, so one walk serves
// any number of threads. Memory: 14 bytes per id, 16 to 32 per merge, and
// the trie of the reachable tokens' strings (a 4-byte node and an 8-byte slot,
// at most half full, per base id of a string beyond the first).
#ifndef TAVREL_PAIRS_TOKEN_WALK_H_
#define TAVREL_PAIRS_TOKEN_WALK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/record.h"

namespace tavrel {

class TokenWalk {
 public:
  // REQUIRES: `merges` is plain (each merged id has one pair and is greater
  // than both of its parts).
  explicit TokenWalk(const Record::Merges& merges);

  // Whether apply() gives the learned order for sequences of `size` ids: a
  // model whose reachable tokens do not all fit the trie is walked only over
  // sequences shorter than the tokens left out.
  bool covers(std::size_t size) const { return size < longest_; }

  // REQUIRES: covers(ids.size()), and no id of `ids` is a merged id.
  std::vector<TokenId> apply(const std::vector<TokenId>& ids) const;

  // Whether merged id `token` is the result of its own string.
  bool reachable(TokenId token) const { return (reachable_[token >> 6] >> (token & 63)) & 1; }
  // Bytes held by the tables.
  std::size_t memory() const;

  // Tokens whose strings are longer than this are left out of the trie, and
  // the trie holds at most kTrieNodes nodes: beyond either, sequences must
  // be shorter than the shortest token left out.
  static constexpr std::uint32_t kMaxLength = 1024;
  static constexpr std::uint32_t kTrieNodes = std::uint32_t{1} << 22;

 private:
  // The automaton flattens the trie and keeps the checks of this walk.
  friend class TokenAutomaton;

  static constexpr std::uint32_t kForever = 0x10000;  // above every merged id
  static constexpr std::uint32_t kNoMerge = 0x20000;  // above kForever
  static constexpr std::uint32_t kNoToken = 0xFFFFFFFF;
  static constexpr unsigned kNodeBits = 22;

  bool is_merged(TokenId id) const { return (merged_ids_[id >> 6] >> (id & 63)) & 1; }
  std::uint32_t length(TokenId token) const { return is_merged(token) ? length_[token] : 1; }

  // The merged id of (first, second), or kNoMerge.
  std::uint32_t merged_of(TokenId first, TokenId second) const {
    const std::uint32_t key = (std::uint32_t{first} << 16) | second;
    for (std::size_t at = merge_slot(key);; at = (at + 1) & (merge_slots_.size() - 1)) {
      const std::uint64_t slot = merge_slots_[at];
      if (slot == 0) return kNoMerge;
      if (static_cast<std::uint32_t>(slot >> 32) == key)
        return static_cast<std::uint32_t>(slot) - 1;
    }
  }
  std::size_t merge_slot(std::uint32_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> merge_shift_);
  }

  // Whether reachable `left` and `right` stay apart in the result of their
  // two strings, counting only merges below `limit`.
  bool compatible(TokenId left, TokenId right, std::uint32_t limit = kForever) const;

  // The trie node reached from `node` by `id`, or 0.
  std::uint32_t child(std::uint32_t node, TokenId id) const {
    const std::uint64_t key = (std::uint64_t{node} << 16) | id;
    for (std::size_t at = edge_slot(key);; at = (at + 1) & (edges_.size() - 1)) {
      const std::uint64_t slot = edges_[at];
      if (slot == 0) return 0;
      if ((slot >> kNodeBits) == key)
        return static_cast<std::uint32_t>(slot) & ((1u << kNodeBits) - 1);
    }
  }
  std::size_t edge_slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0xD6E8FEB86659FD93ull) >> edge_shift_);
  }
  void build_trie(const std::vector<TokenId>& order);
  std::uint32_t longest_match(const TokenId* ids, std::size_t size) const;
  // Fills run_match_.
  void match_runs();

  std::vector<std::uint64_t> merged_ids_;  // bit set over the id space
  std::vector<std::uint64_t> reachable_;   // bit set over the id space
  // Per id up to the largest id of a merge:
  std::vector<TokenPair> parts_;       // of a merged id
  std::vector<std::uint32_t> length_;  // base ids it spells, at most kMaxLength + 1
  std::vector<TokenId> prefix_;        // of a merged id: the next shorter token it starts with
  // (key << 32) | (merged + 1) per merge, open addressing; 0 is free.
  std::vector<std::uint64_t> merge_slots_;
  unsigned merge_shift_ = 64;
  // The trie: root_ per base id (0: no token longer than it starts with
  // it), then (node << 16 | id) << kNodeBits | child in edges_; token_ per
  // node, the reachable token it ends, or kNoToken.
  std::vector<std::uint32_t> root_;
  std::vector<std::uint64_t> edges_;
  unsigned edge_shift_ = 64;
  std::vector<std::uint32_t> token_;
  std::size_t longest_ = SIZE_MAX;  // the shortest length of a token left out
  // Inside a run of one base id: per root id x, the depth of the trie's
  // path of x's, and the longest token along it. Where the run goes on for
  // more than that depth, that token is the longest match.
  struct RunMatch {
    std::uint32_t depth = 0;
    TokenId token = 0;
  };
  std::vector<RunMatch> run_match_;
};

}  // namespace tavrel

#endif  // TAVREL_PAIRS_TOKEN_WALK_H_
