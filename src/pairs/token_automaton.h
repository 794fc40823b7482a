// The token walk of a plain model (pairs/token_walk.h) with its two lookups
// made flat: the same walk, the same result, in a fraction of the time.
//
// - The trie of the reachable tokens' strings is a double array over base
//   ids: one cell per node holding `base` and `check`, and beside the
//   cells the token each node ends. The child of node s by id x is cell
//   base[s] + x when that cell's check is s; the first cells are the
//   roots, cell x for base id x, one per id up to the largest of a merge
//   (an id above is a token alone). A step of a match is one load of one
//   8-byte cell, where the hashed trie probes.
// - Compatibility of two neighbouring tokens is kept, from one call to the
//   next and for every thread, in a direct-mapped table of the pairs
//   checked: text holds few distinct neighbouring pairs, each checked once
//   (a walk down the two tokens' merge trees) and then read back. Where no
//   merge may join the two base ids at which the tokens meet, no check is
//   needed at all.
//
// The walk itself is TokenWalk's: from the end of the last token kept, the
// longest reachable token the text goes on with, kept when compatible with
// the last one and not ending at a position found to lead nowhere, else its
// next shorter reachable prefix; O(n L) for n ids and tokens of at most L.
//
// Immutable once built but for the table of checks, whose slots are atomic
// words that any thread may fill with the one answer of their pair; apply()
// owns its working state, so one automaton serves any number of threads.
// Memory: the walk's, 12 bytes per cell of the double array, 8 of the cell
// and 4 of its token (the roots, a cell per further trie node, the cells
// left free between them and as many as there are roots after the last),
// 8 bytes per root for the joins, and the table of checks: 2 bytes a slot,
// two slots per pair of the trie's nodes, from 2^18 slots (512 KB) up to
// 2^20 (2 MB). Each thread that applies one keeps 2 bytes per id (and a
// bit) of the longest text it has walked, up to kKept ids.
#ifndef TAVREL_PAIRS_TOKEN_AUTOMATON_H_
#define TAVREL_PAIRS_TOKEN_AUTOMATON_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/record.h"
#include "pairs/token_walk.h"

namespace tavrel {

class TokenAutomaton {
 public:
  // REQUIRES: `merges` is plain (as for TokenWalk).
  explicit TokenAutomaton(const Record::Merges& merges);

  // The walk this automaton flattens, which it also asks on a check not
  // yet kept.
  const TokenWalk& walk() const { return walk_; }
  bool covers(std::size_t size) const { return walk_.covers(size); }

  // REQUIRES: covers(ids.size()), and no id of `ids` is a merged id. The
  // result is walk().apply(ids).
  std::vector<TokenId> apply(std::vector<TokenId> ids) const;

  // Bytes held by the tables, the walk's included.
  std::size_t memory() const;

 private:
  static constexpr std::uint32_t kNoToken = 0xFFFFFFFF;
  static constexpr std::uint32_t kFree = 0xFFFFFFFF;  // the check of a free cell
  static constexpr std::uint32_t kRoot = 0xFFFFFFFE;  // the check of a root
  // The table of checks has 2^kMinCheckBits to 2^kCheckBits slots of 16
  // bits; at 2^18 or more, a slot's 14-bit tag and the slot's place name
  // its pair.
  static constexpr unsigned kMinCheckBits = 18;
  static constexpr unsigned kCheckBits = 20;
  // Ids of the longest text whose buffers a thread keeps.
  static constexpr std::size_t kKept = std::size_t{1} << 22;

  // A cell of the double array: the walk's step goes through `base` and
  // `check` alone; the token a cell's node ends is kept beside, in ends_.
  struct Link {
    std::uint32_t base = 0;
    std::uint32_t check = kFree;
  };
  // A token and the ids it spells.
  struct Match {
    TokenId token;
    std::uint32_t length;
  };

  // Whether no merge may join neighbouring base ids `last` and `first`
  // (known of small ids only): tokens that meet there are compatible.
  bool apart(TokenId last, TokenId first) const {
    return last >= roots_ || !((joins_[last] >> join_bit(first)) & 1);
  }
  static unsigned join_bit(TokenId id) { return (std::uint32_t{id} * 0x9E3779B1u) >> 26; }
  void build_cells();
  void mark_joins();
  Match longest_match(const TokenId* ids, std::size_t size) const;
  // Walks the `n` (at least 1) ids at `ids`, writing the tokens to `out`
  // (room for n) with `nowhere` a clear bit set over positions 0 to n;
  // returns the number of tokens.
  std::size_t walk_over(const TokenId* ids, std::size_t n, TokenId* out,
                        std::uint64_t* nowhere) const;
  // Whether reachable `left` and `right` stay apart in the result of their
  // two strings (TokenWalk::compatible), kept in checks_.
  bool compatible(TokenId left, TokenId right) const;

  TokenWalk walk_;
  // Sized so that base + any id below roots_ stays inside.
  std::vector<Link> links_;
  // Per cell, the token its node ends or kNoToken; of a root, how deep the
  // trie's path of its id goes where a run of it is matched from the
  // walk's table (kNoToken: not deep).
  std::vector<std::uint32_t> ends_;
  std::uint32_t roots_ = 0;
  // Per base id `last` below roots_, a bit per hash of each id `first`
  // such that some merge (a, b) has a ending with last and b beginning with
  // first. Where no bit says so, two tokens meeting there are compatible
  // without a check.
  std::vector<std::uint64_t> joins_;
  // The checks made: per slot (tag << 2 | 2 | compatible), 0 while free. The
  // top check_bits_ of (left << 16 | right) * an odd constant, a bijection
  // of 32-bit words, name the slot; the tag is the rest, at most 14 bits.
  mutable std::vector<std::atomic<std::uint16_t>> checks_;
  unsigned check_bits_ = 0;
};

}  // namespace tavrel

#endif  // TAVREL_PAIRS_TOKEN_AUTOMATON_H_
