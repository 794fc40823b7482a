// The literal pair primitives.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "base/failure.h"
#include "test_util.h"
#include "pairs/pairs.h"

namespace tavrel {
namespace {

// Writes each entry as "(1, 2)=2 " in list order. The trailing space belongs to the format, so the
// expected strings end with one.
std::string render(const std::vector<PairCount>& entries) {
  std::string out;
  for (const PairCount& e : entries)
    out += format_pair(e.pair) + "=" + std::to_string(e.count) + " ";
  return out;
}
std::string render(const PairCounts& counts) { return render(counts.entries()); }

// Every adjacent position counts, overlaps included: four 5s give three pairs. Fewer than two ids
// give none.
TEST(PairsTest, CountsInFirstOccurrenceOrder) {
  struct Case {
    std::vector<TokenId> ids;
    const char* counts;
  } cases[] = {
      {{}, ""},
      {{4}, ""},
      {{1, 2, 1, 2}, "(1, 2)=2 (2, 1)=1 "},
      {{5, 5, 5, 5}, "(5, 5)=3 "},
      {{1, 2, 1, 2, 3, 4, 3, 4}, "(1, 2)=2 (2, 1)=1 (2, 3)=1 (3, 4)=2 (4, 3)=1 "},
  };
  for (const Case& c : cases) EXPECT_EQ(render(count_pairs(c.ids)), c.counts);
}

// Long sequences count small pairs through a table and the others through a
// hash index; both kinds interleave in one first-occurrence order.
TEST(PairsTest, LongSequencesCountLikeShortOnes) {
  // The fixed seed makes each run use the same sequences.
  std::mt19937 rng(7);
  // Three draws in four stay below 30; the rest reach up to `widest` inclusive, so for 65535 the
  // modulus is 65536.
  for (TokenId widest : {TokenId{40}, TokenId{300}, TokenId{65535}}) {
    std::vector<TokenId> ids(40000);
    for (TokenId& id : ids) {
      // Mostly small ids, as in text, with runs that repeat a window.
      id =
          rng() % 4 ? static_cast<TokenId>(rng() % 30) : static_cast<TokenId>(rng() % (widest + 1));
    }
    std::vector<PairCount> expected;
    // Maps a pair to its index in `expected`, which keeps first-occurrence order while the map
    // itself is sorted by pair.
    std::map<std::pair<TokenId, TokenId>, std::size_t> entry_of;
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
      // expected.size() is the index the new entry will get from the push_back below; for a pair
      // seen before, try_emplace ignores it and returns the stored index.
      auto [it, inserted] = entry_of.try_emplace({ids[i], ids[i + 1]}, expected.size());
      if (inserted) expected.push_back({{ids[i], ids[i + 1]}, 0});
      ++expected[it->second].count;
    }
    EXPECT_EQ(render(count_pairs(ids)), render(expected)) << "ids up to " << widest;
  }
}

// (1, 2) and (3, 4) both occur twice, so the earlier one wins. With both tried, the remaining
// pairs all count 1 and (2, 1) comes first.
TEST(PairsTest, ChoicesBreakTiesByFirstOccurrence) {
  PairCounts counts = count_pairs(std::vector<TokenId>{1, 2, 1, 2, 3, 4, 3, 4});
  PairCount best = most_frequent_pair(counts);
  EXPECT_EQ(best.pair, (TokenPair{1, 2}));
  EXPECT_EQ(best.count, 2u);
  std::vector<TokenPair> tried = {{1, 2}};
  EXPECT_EQ(most_frequent_untried_pair(counts, tried), (TokenPair{3, 4}));
  tried.push_back({3, 4});
  EXPECT_EQ(most_frequent_untried_pair(counts, tried), (TokenPair{2, 1}));
  // Now all five pairs are tried, which fails with a different message from having no pairs at
  // all.
  tried.insert(tried.end(), {{2, 1}, {2, 3}, {4, 3}});
  EXPECT_EQ(failure_of([&] { most_frequent_untried_pair(counts, tried); }), "msg");
  // A single id has no neighbour, so the counter is empty.
  PairCounts empty = count_pairs(std::vector<TokenId>{7});
  EXPECT_EQ(failure_of([&] { most_frequent_pair(empty); }), "Counter should not be zero");
  EXPECT_EQ(failure_of([&] { most_frequent_untried_pair(empty, {}); }),
            "Counter should not be zero");
}

// A match consumes both ids before the scan goes on: 7 7 7 becomes 9 7, with the last 7 left
// alone. Matching only the first id of the pair, as in 1 3 against (1, 2), changes nothing.
TEST(PairsTest, MergeIsLeftToRightWithoutOverlap) {
  struct Case {
    std::vector<TokenId> ids;
    TokenPair pair;
    TokenId merged;
    std::vector<TokenId> expected;
  } cases[] = {
      {{7, 7, 7}, {7, 7}, 9, {9, 7}},
      {{7, 7, 7, 7}, {7, 7}, 9, {9, 9}},
      {{1, 2, 1, 2}, {2, 1}, 8, {1, 8, 2}},
      {{3, 1, 2}, {1, 2}, 6, {3, 6}},
      {{}, {1, 2}, 6, {}},
      {{1}, {1, 2}, 6, {1}},
      {{1, 3}, {1, 2}, 6, {1, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_pair(c.ids, c.pair, c.merged), c.expected);
}

}  // namespace
}  // namespace tavrel
