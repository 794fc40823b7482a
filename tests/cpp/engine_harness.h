// The fast pair engine and the reference driven side by side over the same
// sequence, compared after every step: the core test and the fuzz target
// drive it with their own scripts. A disagreement goes to the `Differ`
// callback (a test failure, or a finding that aborts), once per step.
#ifndef TAVREL_TESTS_CPP_ENGINE_HARNESS_H_
#define TAVREL_TESTS_CPP_ENGINE_HARNESS_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pairs/engine.h"
#include "pairs/fast_engine.h"

namespace tavrel {

// "(1, 2) x5", or "none".
inline std::string describe(const std::optional<PairCount>& c) {
  if (!c) return "none";
  return format_pair(c->pair) + " x" + std::to_string(c->count);
}

inline std::string join_ids(const std::vector<TokenId>& ids) {
  std::string out;
  for (TokenId id : ids) out += std::to_string(id) + " ";
  return out;
}

class SideBySide {
 public:
  // Called with what differs ("choice", "sequence", "size") and both sides.
  using Differ = std::function<void(const std::string& what, const std::string& fast,
                                    const std::string& reference)>;

  SideBySide(const std::vector<TokenId>& ids, Differ differ)
      : fast_(ids), reference_(ids), differ_(std::move(differ)) {}

  // The reference's choice, after comparing it with the fast engine's.
  std::optional<PairCount> most_frequent() {
    return compare(fast_.most_frequent(), reference_.most_frequent());
  }
  std::optional<PairCount> most_frequent_untried(const std::vector<TokenPair>& tried) {
    return compare(fast_.most_frequent_untried(tried), reference_.most_frequent_untried(tried));
  }

  // Merges in both; false when they disagree afterwards.
  bool merge(TokenPair pair, TokenId merged) {
    fast_.merge(pair, merged);
    reference_.merge(pair, merged);
    const std::string step = " after merging " + format_pair(pair) + " -> " +
                             std::to_string(merged);
    if (fast_.ids() != reference_.ids()) {
      differ_("sequence" + step, join_ids(fast_.ids()), join_ids(reference_.ids()));
      return false;
    }
    if (fast_.size() != reference_.size()) {
      differ_("size" + step, std::to_string(fast_.size()), std::to_string(reference_.size()));
      return false;
    }
    return true;
  }

  std::vector<TokenId> ids() const { return reference_.ids(); }
  std::size_t size() const { return reference_.size(); }

 private:
  std::optional<PairCount> compare(std::optional<PairCount> fast,
                                   std::optional<PairCount> reference) {
    if (describe(fast) != describe(reference)) {
      differ_("choice", describe(fast), describe(reference));
    }
    return reference;
  }

  FastEngine fast_;
  ReferenceEngine reference_;
  Differ differ_;
};

}  // namespace tavrel

#endif  // TAVREL_TESTS_CPP_ENGINE_HARNESS_H_
