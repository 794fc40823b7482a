#include "pairs/engine.h"

#include <algorithm>

#include "pairs/fast_engine.h"
#include "pairs/scan_engine.h"

namespace tavrel {

std::optional<PairCount> ReferenceEngine::most_frequent() {
  PairCounts counts = count_pairs(ids_);
  if (counts.empty()) return std::nullopt;
  return most_frequent_pair(counts);
}

std::optional<PairCount> ReferenceEngine::most_frequent_untried(std::span<const TokenPair> tried) {
  PairCounts counts = count_pairs(ids_);
  if (counts.empty()) return std::nullopt;
  bool all_tried =
      std::all_of(counts.entries().begin(), counts.entries().end(), [&](const PairCount& e) {
        return std::find(tried.begin(), tried.end(), e.pair) != tried.end();
      });
  if (all_tried) return std::nullopt;
  TokenPair pair = most_frequent_untried_pair(counts, tried);
  for (const PairCount& e : counts.entries()) {
    if (e.pair == pair) return e;
  }
  return std::nullopt;  // unreachable: the chosen pair is an entry
}

void ReferenceEngine::merge(TokenPair pair, TokenId merged) {
  ids_ = merge_pair(ids_, pair, merged);
}

std::unique_ptr<PairEngine> make_engine(EngineKind kind, std::vector<TokenId> ids) {
  switch (kind) {
    case EngineKind::kScan:
      return std::make_unique<ScanEngine>(std::move(ids));
    case EngineKind::kStaged:
      return std::make_unique<StagedEngine>(std::move(ids));
    case EngineKind::kFast:
      // The fast engine's positions are 32-bit; the encoder may pass any
      // text, and the reference engine makes the same choices on sequences
      // of any length.
      if (ids.size() <= FastEngine::kMaxIds) return std::make_unique<FastEngine>(std::move(ids));
      break;
    case EngineKind::kReference:
      break;
  }
  return std::make_unique<ReferenceEngine>(std::move(ids));
}

}  // namespace tavrel
