#include "pairs/pairs.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <algorithm>

#include "base/failure.h"

namespace tavrel {
namespace {

// Pairs of two ids below kSmallId are counted in a direct table, the others
// through a hash index. Most windows of a text's base ids are such pairs (a
// model gives its first ids to the common characters), and a table read
// costs less than a hash probe; the table (256 KiB) pays only for long
// sequences.
constexpr std::uint32_t kSmallId = 256;
constexpr std::size_t kDirectTableMinIds = std::size_t{1} << 14;

bool is_small(TokenPair pair) { return (pair.first | pair.second) < kSmallId; }
std::size_t slot_of(TokenPair pair) { return std::size_t{pair.first} * kSmallId + pair.second; }

}  // namespace

PairCounts count_pairs(std::span<const TokenId> ids) {
  PairCounts counts;
  if (ids.size() < 2) return counts;
  std::vector<PairCount>& entries = counts.entries_;
  // Count of each small pair; its entry takes the count at the end.
  std::vector<std::uint32_t> direct;
  if (ids.size() >= kDirectTableMinIds) direct.assign(std::size_t{kSmallId} * kSmallId, 0);
  const bool use_direct = !direct.empty();
  // Entry of each other pair, by index into `entries`.
  boost::unordered_flat_map<TokenPair, std::uint32_t, KeyedPairHash> index;
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    const TokenPair pair{ids[i], ids[i + 1]};
    if (use_direct && is_small(pair)) {
      if (direct[slot_of(pair)]++ == 0) entries.push_back({pair, 0});
      continue;
    }
    auto [it, inserted] = index.try_emplace(pair, static_cast<std::uint32_t>(entries.size()));
    if (inserted) entries.push_back({pair, 0});
    ++entries[it->second].count;
  }
  if (use_direct) {
    for (PairCount& entry : entries) {
      if (is_small(entry.pair)) entry.count = direct[slot_of(entry.pair)];
    }
  }
  return counts;
}

PairCount most_frequent_pair(const PairCounts& counts) {
  if (counts.empty()) fail("Counter should not be zero");
  const PairCount* best = &counts.entries().front();
  for (const PairCount& entry : counts.entries()) {
    // Strictly greater: among equal counts the oldest entry, the pair whose
    // first window comes first, stays.
    if (entry.count > best->count) best = &entry;
  }
  return *best;
}

TokenPair most_frequent_untried_pair(const PairCounts& counts, std::span<const TokenPair> tried) {
  if (counts.empty()) fail("Counter should not be zero");
  const PairCount* best = nullptr;
  for (const PairCount& entry : counts.entries()) {
    if (std::find(tried.begin(), tried.end(), entry.pair) != tried.end()) continue;
    if (best == nullptr || entry.count > best->count) best = &entry;
  }
  // "msg": a fixed text of the system, kept as it is.
  if (best == nullptr) fail("msg");
  return best->pair;
}

std::vector<TokenId> merge_pair(std::span<const TokenId> ids, TokenPair pair, TokenId merged) {
  std::vector<TokenId> out;
  out.reserve(ids.size());
  std::size_t i = 0;
  while (i < ids.size()) {
    if (i + 1 < ids.size() && ids[i] == pair.first && ids[i + 1] == pair.second) {
      out.push_back(merged);
      i += 2;
    } else {
      out.push_back(ids[i]);
      i += 1;
    }
  }
  return out;
}

}  // namespace tavrel
