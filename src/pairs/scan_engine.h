// A pair engine for a few merges on a long sequence: the ids in one flat
// array, merged by a pass over it.
//
// The fast engine pays for its position lists and heap up front, which a
// text that sees a handful of merges (as most encoded texts do) never earns
// back. This engine keeps only the ids and each pair's exact count. A merge
// is one left-to-right pass that finds the windows of its pair sixteen at a
// time, moves the ids between them down in blocks, and adjusts the counts of
// the windows it destroys and creates. The choice takes the highest count;
// among equal counts, the pair whose first window comes earliest, which
// before any merge is the lowest index (pairs are indexed in the order of
// their first windows) and after one is found by a scan from the left.
//
// Cost: building is one pass; a merge is O(n) (a fast pass) plus O(1) per
// window it replaces; a choice is O(pairs), plus a scan from the left to
// the first tied pair's window when counts tie. StagedEngine, below, hands
// over to the fast engine after a few merges. Not thread-safe.
#ifndef TAVREL_PAIRS_SCAN_ENGINE_H_
#define TAVREL_PAIRS_SCAN_ENGINE_H_

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pairs/engine.h"
#include "pairs/fast_engine.h"

namespace tavrel {

class ScanEngine final : public PairEngine {
 public:
  explicit ScanEngine(std::vector<TokenId> ids);

  std::optional<PairCount> most_frequent() override;
  std::optional<PairCount> most_frequent_untried(std::span<const TokenPair> tried) override;
  void merge(TokenPair pair, TokenId merged) override;

  std::size_t size() const override { return ids_.size(); }
  std::vector<TokenId> ids() const override { return ids_; }
  // The ids, moved out; the engine is left empty.
  std::vector<TokenId> take_ids() { return std::move(ids_); }

 private:
  static constexpr std::uint32_t kNoPair = 0xFFFFFFFF;
  // Long sequences look pairs of ids below kSmallIds up in a direct table
  // (1 MB).
  static constexpr std::size_t kSmallIds = 512;
  static constexpr std::size_t kSmallTableMinIds = 1 << 16;

  // The pair's index, a new one if the pair has none.
  std::uint32_t index_of(TokenPair pair) {
    if (!small_.empty() && pair.first < kSmallIds && pair.second < kSmallIds) {
      std::uint32_t& slot = small_[pair.first * kSmallIds + pair.second];
      if (slot == kNoPair) slot = new_index(pair);
      return slot;
    }
    return hashed_index_of(pair);
  }
  std::uint32_t hashed_index_of(TokenPair pair);
  std::uint32_t new_index(TokenPair pair);
  // The pair's index, or kNoPair.
  std::uint32_t find_index(TokenPair pair) const;
  // The best pair whose index `skip` does not reject.
  template <typename Skip>
  std::optional<PairCount> choose(Skip skip);

  std::vector<TokenId> ids_;
  // By pair index, in the order the pairs first appeared.
  std::vector<TokenPair> pair_of_;
  std::vector<std::uint32_t> counts_;
  // Pairs of two ids below kSmallIds in a direct table (long sequences
  // only), the others in the hash index.
  std::vector<std::uint32_t> small_;
  boost::unordered_flat_map<TokenPair, std::uint32_t, KeyedPairHash> index_;
  // Scratch of a merge: the indexes of the four pairs each replaced window
  // touches besides its own, by the id beside it when that is small.
  std::vector<std::uint32_t> beside_;
  bool merged_ = false;  // whether index order may differ from first-window order
};

// The scan engine for the first `scan_merges` merges, then the fast engine
// built from the sequence they left: a text that sees few merges never pays
// for the fast engine's lists and heap, and one that sees many pays at most
// `scan_merges` passes for the detour. Both make the reference's choices,
// which depend on the sequence alone, so the hand-over changes none.
class StagedEngine final : public PairEngine {
 public:
  // On a megabyte of text a pass costs about a thirtieth of building the
  // fast engine (0.7 ms against some 25), and the fast engine replaces the
  // windows of those first merges cheaply too; sixteen passes bound the
  // detour of a text that goes on merging to about a tenth of its time.
  static constexpr std::size_t kScanMerges = 16;

  explicit StagedEngine(std::vector<TokenId> ids, std::size_t scan_merges = kScanMerges)
      : scan_(std::make_unique<ScanEngine>(std::move(ids))), scan_merges_(scan_merges) {}

  std::optional<PairCount> most_frequent() override { return current().most_frequent(); }
  std::optional<PairCount> most_frequent_untried(std::span<const TokenPair> tried) override;
  void merge(TokenPair pair, TokenId merged) override;

  std::size_t size() const override { return current().size(); }
  std::vector<TokenId> ids() const override { return current().ids(); }

 private:
  PairEngine& current() { return scan_ ? static_cast<PairEngine&>(*scan_) : *fast_; }
  const PairEngine& current() const {
    return scan_ ? static_cast<const PairEngine&>(*scan_) : *fast_;
  }
  // Hands the sequence to the fast engine (if its positions can hold it).
  void to_fast();

  std::unique_ptr<ScanEngine> scan_;
  std::unique_ptr<FastEngine> fast_;
  std::size_t scan_merges_;
  std::size_t merges_ = 0;
};

}  // namespace tavrel

#endif  // TAVREL_PAIRS_SCAN_ENGINE_H_
