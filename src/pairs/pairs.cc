#include "pairs/pairs.h"

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/failure.h"

namespace tavrel {

namespace {

// Pairs of two ids below kSmallId are found through a direct table, the
// others through a hash index. Most windows of a text's base ids are such
// pairs (a model gives its first ids to the common characters), and a table
// read costs less than a hash probe; the table (256 KiB) pays only for long
// sequences.
constexpr std::uint32_t kSmallId = 256;
constexpr std::size_t kDirectTableMinIds = std::size_t{1} << 14;

}  // namespace

PairCounts count_pairs(std::span<const TokenId> ids) {
  PairCounts counts;
  if (ids.size() < 2) return counts;
  std::vector<PairCount>& entries = counts.entries_;
  // Entry of each pair, by index into `entries`; in the direct table the
  // index plus one, 0 for a pair not met yet.
  boost::unordered_flat_map<TokenPair, std::uint32_t, KeyedPairHash> index;
  std::vector<std::uint32_t> direct;
  if (ids.size() >= kDirectTableMinIds) direct.assign(kSmallId * kSmallId, 0);
  const bool use_direct = !direct.empty();
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    const TokenPair pair{ids[i], ids[i + 1]};
    std::uint32_t entry;
    if (use_direct && (pair.first | pair.second) < kSmallId) {
      std::uint32_t& slot = direct[pair.first * kSmallId + pair.second];
      if (slot == 0) {
        entries.push_back({pair, 0});
        slot = static_cast<std::uint32_t>(entries.size());
      }
      entry = slot - 1;
    } else {
      auto [it, inserted] = index.try_emplace(pair, static_cast<std::uint32_t>(entries.size()));
      if (inserted) entries.push_back({pair, 0});
      entry = it->second;
    }
    ++entries[entry].count;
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

TokenPair most_frequent_untried_pair(const PairCounts& counts,
                                     std::span<const TokenPair> tried) {
  if (counts.empty()) fail("Counter should not be zero");
  const PairCount* best = nullptr;
  for (const PairCount& entry : counts.entries()) {
    if (std::find(tried.begin(), tried.end(), entry.pair) != tried.end()) continue;
    if (best == nullptr || entry.count > best->count) best = &entry;
  }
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
