// The fast, scan and staged pair engines and the reference driven side by
// side over the same sequence, compared after every step: the core test and the fuzz target
// drive it with their own scripts. A disagreement goes to the `Differ`
// callback (a test failure, or a finding that aborts), once per step.
#ifndef TAVREL_TESTS_CPP_ENGINE_HARNESS_H_
#define TAVREL_TESTS_CPP_ENGINE_HARNESS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pairs/engine.h"
#include "pairs/fast_engine.h"
#include "pairs/scan_engine.h"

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
  // Called with what differs ("choice", "sequence", "size"), the engine's
  // name and value, and the reference's value.
  using Differ = std::function<void(const std::string& what, const std::string& tested,
                                    const std::string& reference)>;

  // The engines under test: the fast one, the scan one, and the staged one
  // handing over after two merges (so that short scripts cross it).
  SideBySide(const std::vector<TokenId>& ids, Differ differ)
      : reference_(ids), differ_(std::move(differ)) {
    tested_.emplace_back("fast", std::make_unique<FastEngine>(ids));
    tested_.emplace_back("scan", std::make_unique<ScanEngine>(ids));
    tested_.emplace_back("staged", std::make_unique<StagedEngine>(ids, 2));
  }

  // The reference's choice, after comparing it with every engine's.
  std::optional<PairCount> most_frequent() {
    const std::optional<PairCount> want = reference_.most_frequent();
    for (auto& [name, engine] : tested_) compare(name, engine->most_frequent(), want);
    return want;
  }
  std::optional<PairCount> most_frequent_untried(const std::vector<TokenPair>& tried) {
    const std::optional<PairCount> want = reference_.most_frequent_untried(tried);
    for (auto& [name, engine] : tested_) {
      compare(name, engine->most_frequent_untried(tried), want);
    }
    return want;
  }

  // Merges in all; false when one disagrees afterwards.
  bool merge(TokenPair pair, TokenId merged) {
    reference_.merge(pair, merged);
    const std::string step =
        " after merging " + format_pair(pair) + " -> " + std::to_string(merged);
    bool same = true;
    for (auto& [name, engine] : tested_) {
      engine->merge(pair, merged);
      if (engine->ids() != reference_.ids()) {
        differ_("sequence" + step, name + " " + join_ids(engine->ids()),
                join_ids(reference_.ids()));
        same = false;
      } else if (engine->size() != reference_.size()) {
        differ_("size" + step, name + " " + std::to_string(engine->size()),
                std::to_string(reference_.size()));
        same = false;
      }
    }
    return same;
  }

  std::vector<TokenId> ids() const { return reference_.ids(); }
  std::size_t size() const { return reference_.size(); }

 private:
  void compare(const std::string& name, const std::optional<PairCount>& got,
               const std::optional<PairCount>& want) {
    if (describe(got) != describe(want))
      differ_("choice", name + " " + describe(got), describe(want));
  }

  ReferenceEngine reference_;
  std::vector<std::pair<std::string, std::unique_ptr<PairEngine>>> tested_;
  Differ differ_;
};

}  // namespace tavrel

#endif  // TAVREL_TESTS_CPP_ENGINE_HARNESS_H_
