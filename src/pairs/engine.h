// Layer src/pairs, above model: the pair primitives (pairs.h), the
// PairEngine interface (this file) with the reference engine, the fast one
// (fast_engine.h), the scan engine and the staged engine that hands over
// from it to the fast one (scan_engine.h), and the learned order, which
// applies a model's merges in the order training learned them
// (learned_order.h), with its linear walk for plain models (token_walk.h).
// Used from above by both training and the encoders.
//
// Pair engines: a working id sequence with its adjacent-pair statistics.
//
// Merge learning and the encoder are written once against this interface.
// The reference engine recounts the whole sequence before every choice with
// the literal primitives of pairs.h; the fast engine keeps the statistics up
// to date as merges happen. Both must make exactly the same choices:
//   - highest count (overlapping windows counted: 5 5 5 counts (5, 5) twice);
//   - among equal counts, the pair whose first window starts earliest in the
//     current sequence;
//   - merge: one left-to-right pass, non-overlapping, leftmost first.
#ifndef TAVREL_PAIRS_ENGINE_H_
#define TAVREL_PAIRS_ENGINE_H_

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pairs/pairs.h"

namespace tavrel {

class PairEngine {
 public:
  virtual ~PairEngine() = default;

  // The most frequent pair and its count; nullopt when fewer than two ids.
  virtual std::optional<PairCount> most_frequent() = 0;
  // The most frequent pair not in `tried`; nullopt when fewer than two ids or
  // every pair of the sequence is in `tried`.
  virtual std::optional<PairCount> most_frequent_untried(std::span<const TokenPair> tried) = 0;
  // Replaces the occurrences of `pair` by `merged`, as merge_pair does.
  virtual void merge(TokenPair pair, TokenId merged) = 0;

  virtual std::size_t size() const = 0;
  virtual std::vector<TokenId> ids() const = 0;
};

// kFast: the incremental engine (fast_engine.h), for many merges. kScan: one
// pass per merge over a flat array (scan_engine.h), for a few. kStaged: the
// scan engine for the first merges, then the fast one; what encoding uses.
enum class EngineKind { kFast, kReference, kScan, kStaged };

std::unique_ptr<PairEngine> make_engine(EngineKind kind, std::vector<TokenId> ids);

// The literal engine: recounts before every choice.
class ReferenceEngine final : public PairEngine {
 public:
  explicit ReferenceEngine(std::vector<TokenId> ids) : ids_(std::move(ids)) {}
  std::optional<PairCount> most_frequent() override;
  std::optional<PairCount> most_frequent_untried(std::span<const TokenPair> tried) override;
  void merge(TokenPair pair, TokenId merged) override;
  std::size_t size() const override { return ids_.size(); }
  std::vector<TokenId> ids() const override { return ids_; }

 private:
  std::vector<TokenId> ids_;
};

}  // namespace tavrel

#endif  // TAVREL_PAIRS_ENGINE_H_
