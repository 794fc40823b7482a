// The pair engines: pinned cases run against every engine, then the fast,
// scan and staged engines driven side by side with the reference through random scripts of the
// two loops that use them (learning and reuse), every choice compared.
#include "pairs/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine_harness.h"
#include "pairs/fast_engine.h"

namespace tavrel {
namespace {

using Ids = std::vector<TokenId>;

// --- Pinned cases, run against every engine -------------------------------

class EngineTest : public ::testing::TestWithParam<EngineKind> {
 protected:
  std::unique_ptr<PairEngine> engine(Ids ids) { return make_engine(GetParam(), std::move(ids)); }
};

TEST_P(EngineTest, MostFrequent) {
  struct Case {
    Ids ids;
    std::optional<PairCount> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{4}, std::nullopt},
      {{1, 2, 1, 2}, PairCount{{1, 2}, 2}},
      {{5, 5, 5}, PairCount{{5, 5}, 2}},  // overlapping windows count
      {{5, 5, 5, 5}, PairCount{{5, 5}, 3}},
      {{1, 2, 1, 2, 3, 4, 3, 4}, PairCount{{1, 2}, 2}},  // tie: first window wins
      {{3, 4, 1, 2, 3, 4, 1, 2}, PairCount{{3, 4}, 2}},
      {{9, 1, 2, 9, 3, 4, 3, 4, 1, 2}, PairCount{{1, 2}, 2}},
      {{65535, 0, 65535, 0}, PairCount{{65535, 0}, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(engine(c.ids)->most_frequent()), describe(c.want))
        << ::testing::PrintToString(c.ids);
  }
}

TEST_P(EngineTest, MostFrequentUntried) {
  const Ids ids = {1, 2, 1, 2, 3, 4, 3, 4};
  struct Case {
    std::vector<TokenPair> tried;
    std::optional<PairCount> want;
  };
  const Case cases[] = {
      {{}, PairCount{{1, 2}, 2}},
      {{{1, 2}}, PairCount{{3, 4}, 2}},
      {{{1, 2}, {3, 4}}, PairCount{{2, 1}, 1}},  // oldest of the count-1 pairs
      {{{3, 4}, {1, 2}, {2, 1}}, PairCount{{2, 3}, 1}},
      {{{9, 9}, {2, 1}}, PairCount{{1, 2}, 2}},
      {{{1, 2}, {2, 1}, {2, 3}, {3, 4}, {4, 3}}, std::nullopt},
  };
  auto e = engine(ids);
  for (const Case& c : cases) {
    EXPECT_EQ(describe(e->most_frequent_untried(c.tried)), describe(c.want));
  }
  EXPECT_EQ(describe(engine({7})->most_frequent_untried({})), "none");
}

TEST_P(EngineTest, Merge) {
  struct Case {
    Ids ids;
    TokenPair pair;
    TokenId merged;
    Ids want;
  };
  const Case cases[] = {
      {{7, 7, 7}, {7, 7}, 9, {9, 7}},
      {{7, 7, 7, 7}, {7, 7}, 9, {9, 9}},
      {{7, 7, 7, 7, 7}, {7, 7}, 7, {7, 7, 7}},
      {{1, 2, 1, 2}, {2, 1}, 8, {1, 8, 2}},
      {{3, 1, 2}, {1, 2}, 6, {3, 6}},
      {{1, 2}, {1, 2}, 5, {5}},
      {{}, {1, 2}, 5, {}},
      {{4}, {4, 4}, 5, {4}},
      {{1, 2, 3}, {3, 1}, 5, {1, 2, 3}},     // absent pair
      {{1, 2, 2, 2}, {1, 2}, 1, {1, 2, 2}},  // merged into its own first id
      {{2, 1, 1, 2}, {1, 2}, 2, {2, 1, 2}},
  };
  for (const Case& c : cases) {
    auto e = engine(c.ids);
    e->merge(c.pair, c.merged);
    EXPECT_EQ(e->ids(), c.want) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(e->size(), c.want.size());
  }
}

// The merge learning of a chunk of eleven letters a, then ten.
TEST_P(EngineTest, LearningLoopOnRuns) {
  auto e = engine(Ids(11, 1));
  EXPECT_EQ(describe(e->most_frequent()), "(1, 1) x10");
  e->merge({1, 1}, 2);
  EXPECT_EQ(e->ids(), (Ids{2, 2, 2, 2, 2, 1}));
  EXPECT_EQ(describe(e->most_frequent()), "(2, 2) x4");
  EXPECT_EQ(describe(engine(Ids(10, 1))->most_frequent()), "(1, 1) x9");
}

// A merge into an id the sequence already holds creates windows to the left
// of a pair's old first window, so the tie-break moves.
TEST_P(EngineTest, MergeIntoExistingIdMovesFirstWindow) {
  auto e = engine({1, 2, 5, 3, 4, 6, 5, 3, 4});
  EXPECT_EQ(describe(e->most_frequent()), "(5, 3) x2");
  e->merge({1, 2}, 6);  // 6 5 3 4 6 5 3 4
  EXPECT_EQ(describe(e->most_frequent()), "(6, 5) x2");
  e->merge({6, 5}, 3);  // 3 3 4 3 3 4
  EXPECT_EQ(describe(e->most_frequent()), "(3, 3) x2");
  e->merge({3, 3}, 3);  // 3 4 3 4
  EXPECT_EQ(describe(e->most_frequent()), "(3, 4) x2");
  e->merge({3, 4}, 3);  // 3 3
  EXPECT_EQ(describe(e->most_frequent()), "(3, 3) x1");
  e->merge({3, 3}, 3);
  EXPECT_EQ(e->ids(), (Ids{3}));
  EXPECT_EQ(e->most_frequent(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest,
                         ::testing::Values(EngineKind::kReference, EngineKind::kFast,
                                           EngineKind::kScan, EngineKind::kStaged),
                         [](const auto& info) {
                           switch (info.param) {
                             case EngineKind::kFast:
                               return "Fast";
                             case EngineKind::kScan:
                               return "Scan";
                             case EngineKind::kStaged:
                               return "Staged";
                             default:
                               return "Reference";
                           }
                         });

// --- Differential: the engines against the reference ---------------------------------

// Both engines over `ids`; a disagreement is a test failure.
SideBySide side_by_side(const Ids& ids) {
  return SideBySide(ids, [](const std::string& what, const std::string& tested,
                            const std::string& reference) {
    ADD_FAILURE() << "engines differ on " << what << ": " << tested << ", reference " << reference;
  });
}

class Script {
 public:
  explicit Script(std::uint32_t seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Mostly small ids; sometimes near the top of the id space.
  Ids sequence() {
    const int alphabet = 2 + below(4);
    const TokenId base = below(4) == 0 ? 65530 - alphabet : below(3);
    const int length = below(8) == 0 ? below(6) : below(301);
    Ids ids(length);
    // Skewed letters give long runs and dominant pairs as well as ties.
    for (TokenId& id : ids) id = base + std::min(below(alphabet), below(alphabet + 1));
    next_fresh_ = base + alphabet;
    return ids;
  }

  // The id a chosen pair merges into: fresh, as in learning, or one the
  // sequence may already hold.
  TokenId merged_for(TokenPair pair, const Ids& ids) {
    switch (below(6)) {
      case 0:
        return pair.first;
      case 1:
        return pair.second;
      case 2:
        return ids[below(static_cast<int>(ids.size()))];
      default:
        return next_fresh_++;
    }
  }

 private:
  std::mt19937 rng_;
  TokenId next_fresh_ = 0;
};

// The learning loop: take the most frequent pair and merge it, until one id
// is left.
TEST(EngineDifferentialTest, LearningLoop) {
  for (std::uint32_t seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE(seed);
    Script script(seed);
    SideBySide engines = side_by_side(script.sequence());
    while (auto choice = engines.most_frequent()) {
      engines.merge(choice->pair, script.merged_for(choice->pair, engines.ids()));
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
    }
  }
}

// The reuse loop: untried choices with a growing tried list; a hit merges
// the pair, a miss adds it to the list. Between rounds, learning steps and
// merges of pairs that need not be the most frequent, or are absent.
TEST(EngineDifferentialTest, ReuseLoop) {
  for (std::uint32_t seed = 0; seed < 3000; ++seed) {
    SCOPED_TRACE(seed);
    Script script(seed);
    SideBySide engines = side_by_side(script.sequence());
    std::vector<TokenPair> tried;
    for (int step = 0; step < 400 && engines.ids().size() >= 2; ++step) {
      const Ids ids = engines.ids();
      switch (script.below(4)) {
        case 0:
        case 1: {
          auto choice = engines.most_frequent_untried(tried);
          if (!choice) {
            tried.clear();
          } else if (script.below(3) == 0) {
            engines.merge(choice->pair, script.merged_for(choice->pair, ids));
          } else {
            tried.push_back(choice->pair);
          }
          break;
        }
        case 2: {
          auto choice = engines.most_frequent();
          engines.merge(choice->pair, script.merged_for(choice->pair, ids));
          break;
        }
        default: {
          // Any window of the sequence, or a pair made of two random ids.
          const int at = script.below(static_cast<int>(ids.size()) - 1);
          TokenPair pair{ids[at], ids[at + 1]};
          if (script.below(4) == 0)
            pair = {ids[script.below(2)], static_cast<TokenId>(script.below(7))};
          engines.merge(pair, script.merged_for(pair, ids));
          break;
        }
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A longer text-like sequence through many learning passes: long enough for
// the engines' direct tables of small ids, with some ids beyond them.
TEST(EngineDifferentialTest, LongSequence) {
  std::mt19937 rng(7);
  // Zipf-like letters over 40 ids, one in eight of them above 1000.
  std::vector<double> weights;
  for (int i = 1; i <= 40; ++i) weights.push_back(1.0 / i);
  std::discrete_distribution<int> letter(weights.begin(), weights.end());
  Ids ids(70000);
  for (TokenId& id : ids) id = static_cast<TokenId>(1 + letter(rng) + (rng() % 8 == 0 ? 1000 : 0));
  SideBySide engines = side_by_side(ids);
  TokenId fresh = 100;
  for (int pass = 0; pass < 150; ++pass) {
    auto choice = engines.most_frequent();
    ASSERT_TRUE(choice);
    engines.merge(choice->pair, fresh++);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tavrel
