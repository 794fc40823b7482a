#include "pairs/pairs.h"

#include <algorithm>

#include "base/failure.h"

namespace tavrel {

void PairCounts::add(TokenPair pair) {
  auto [it, inserted] = index_.try_emplace(pair, static_cast<std::uint32_t>(entries_.size()));
  if (inserted) entries_.push_back({pair, 0});
  ++entries_[it->second].count;
}

PairCounts count_pairs(std::span<const TokenId> ids) {
  PairCounts counts;
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) counts.add({ids[i], ids[i + 1]});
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
