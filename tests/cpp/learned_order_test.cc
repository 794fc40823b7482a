// Merges in learned order: worked cases run against the reference and the
// engines, then the engines against the reference on random models and texts.
#include "pairs/learned_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pairs/pairs.h"
#include "pairs/token_automaton.h"
#include "pairs/token_walk.h"

namespace tavrel {
namespace {

using Ids = std::vector<TokenId>;

struct MergeSpec {
  TokenId first, second, merged;
};

Record::Merges merges_of(const std::vector<MergeSpec>& specs) {
  Record::Merges merges;
  for (const MergeSpec& s : specs) merges.insert_or_assign(TokenPair{s.first, s.second}, s.merged);
  return merges;
}

enum class Engine { kReference, kFast };

Ids apply(Engine engine, const Record::Merges& merges, Ids ids) {
  if (engine == Engine::kReference) return merge_in_learned_order_reference(std::move(ids), merges);
  return LearnedOrder(merges).apply(std::move(ids));
}

class LearnedOrderTest : public ::testing::TestWithParam<Engine> {};

TEST_P(LearnedOrderTest, WorkedCases) {
  struct Case {
    const char* what;
    std::vector<MergeSpec> merges;
    Ids ids;
    Ids want;
  };
  const Case cases[] = {
      {"empty sequence", {{1, 2, 3}}, {}, {}},
      {"one id", {{1, 2, 3}}, {1}, {1}},
      {"no merges", {}, {1, 2, 1, 2}, {1, 2, 1, 2}},
      {"no pair present is a merge", {{2, 1, 5}}, {1, 2, 3}, {1, 2, 3}},
      // Data.encode stops here at the most frequent pair (3, 4), which is no
      // merge; the learned order merges (1, 2) all the same.
      {"pair counts play no part", {{1, 2, 5}}, {1, 2, 3, 4, 3, 4}, {5, 3, 4, 3, 4}},
      {"merges chain", {{1, 2, 4}, {4, 3, 5}}, {1, 2, 3, 1, 2}, {5, 4}},
      // (3, 4) is present from the start but learned late; (10, 3) appears
      // only once (1, 2) has merged, and goes first.
      {"late merge present, earlier one appears later",
       {{1, 2, 10}, {3, 4, 30}, {10, 3, 20}},
       {1, 2, 3, 4},
       {20, 4}},
      {"smaller merged id first, wherever it is", {{1, 2, 7}, {2, 3, 6}}, {1, 2, 3}, {1, 6}},
      {"run, odd length", {{1, 1, 7}}, {1, 1, 1}, {7, 1}},
      {"run, even length", {{1, 1, 7}}, {1, 1, 1, 1}, {7, 7}},
      {"runs merge again", {{1, 1, 7}, {7, 7, 8}, {7, 1, 9}}, {1, 1, 1, 1, 1}, {8, 1}},
      {"run inside other ids", {{1, 1, 7}}, {2, 1, 1, 1, 2, 1, 1}, {2, 7, 1, 2, 7}},
      // One pass does not look at what it wrote: 1 2 2 2 -> 1 2 2 -> 1 2 -> 1.
      {"(a, b) -> a", {{1, 2, 1}}, {1, 2, 2, 2, 3}, {1, 3}},
      {"(a, b) -> a, one pass", {{1, 2, 1}, {1, 3, 4}}, {1, 2, 1, 2, 3}, {1, 4}},
      {"(a, b) -> b", {{1, 2, 2}}, {1, 1, 1, 2}, {2}},
      {"(a, a) -> a", {{1, 1, 1}}, {1, 1, 1, 1, 1}, {1}},
      {"merged id smaller than its parts", {{5, 6, 1}, {1, 5, 2}}, {5, 6, 5}, {2}},
      {"merged into a base id", {{5, 6, 3}, {3, 3, 9}}, {3, 5, 6}, {9}},
      // Several pairs share a merged id: the pair whose first window is
      // leftmost goes first.
      {"shared merged id, leftmost first", {{1, 2, 9}, {2, 3, 9}}, {2, 3, 1, 2, 3}, {9, 1, 9}},
      {"shared merged id, other order", {{1, 2, 9}, {2, 3, 9}}, {1, 2, 3, 2, 3}, {9, 3, 9}},
      {"shared merged id recreates a pair of the group",
       {{1, 2, 3}, {3, 3, 3}, {4, 3, 3}},
       {4, 1, 2, 1, 2, 3},
       {3}},
      {"top of the id space", {{65535, 0, 65534}, {65534, 65534, 0}}, {65535, 0, 65535, 0}, {0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply(GetParam(), merges_of(c.merges), c.ids), c.want) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LearnedOrderTest,
                         ::testing::Values(Engine::kReference, Engine::kFast),
                         [](const auto& info) {
                           return std::string(info.param == Engine::kFast ? "Fast" : "Reference");
                         });

// --- The engine against the reference ---------------------------------------

struct RandomCase {
  Record::Merges merges;
  Ids ids;
};

// Odd models: a few base ids, merges over base and merged ids into any id
// (a part, an id below its parts, an id another merge has), texts with runs.
RandomCase odd_case(std::mt19937& rng) {
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int alphabet = 2 + below(4);
  const int ids_used = alphabet + below(8);
  RandomCase c;
  const int merge_count = below(12);
  for (int i = 0; i < merge_count; ++i) {
    const TokenId first = static_cast<TokenId>(below(ids_used));
    const TokenId second = static_cast<TokenId>(below(ids_used));
    c.merges.insert_or_assign(TokenPair{first, second}, static_cast<TokenId>(below(ids_used)));
  }
  const int length = below(40);
  while (static_cast<int>(c.ids.size()) < length) {
    const TokenId id = static_cast<TokenId>(below(alphabet));
    const int run = below(4) == 0 ? 1 + below(6) : 1;
    c.ids.insert(c.ids.end(), static_cast<std::size_t>(run), id);
  }
  return c;
}

// Models shaped by training: every merge has a fresh id above its parts,
// learned from pairs of a random text over a larger alphabet.
RandomCase trained_case(std::mt19937& rng) {
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const int alphabet = 3 + below(20);
  RandomCase c;
  for (int i = 0, length = below(400); i < length; ++i) {
    c.ids.push_back(static_cast<TokenId>(1 + below(alphabet) % (1 + below(alphabet))));
  }
  std::vector<TokenId> sample = c.ids;
  TokenId next = static_cast<TokenId>(alphabet + 1);
  for (int i = 0, count = below(60); i < count && sample.size() >= 2; ++i) {
    const std::size_t at = static_cast<std::size_t>(below(static_cast<int>(sample.size()) - 1));
    const TokenPair pair{sample[at], sample[at + 1]};
    if (c.merges.contains(pair)) continue;
    c.merges.emplace(pair, next);
    sample = merge_pair(sample, pair, next);
    ++next;
  }
  return c;
}

// Checks the engine, its block engine alone, and the token walk and the
// automaton where the model is plain and the sequence holds no merged id,
// against the reference.
void expect_as_reference(const RandomCase& c, int i) {
  const Ids want = merge_in_learned_order_reference(c.ids, c.merges);
  const LearnedOrder order(c.merges);
  ASSERT_EQ(order.apply(c.ids), want) << "case " << i << ": " << ::testing::PrintToString(c.ids);
  ASSERT_EQ(order.apply_blocks(c.ids), want)
      << "blocks, case " << i << ": " << ::testing::PrintToString(c.ids);
  const bool base_ids_only = std::none_of(c.ids.begin(), c.ids.end(), [&](TokenId id) {
    return std::any_of(c.merges.begin(), c.merges.end(),
                       [&](const auto& merge) { return merge.second == id; });
  });
  if (!order.plain() || !base_ids_only) return;
  const TokenAutomaton automaton(c.merges);
  if (automaton.covers(c.ids.size())) {
    ASSERT_EQ(automaton.walk().apply(c.ids), want)
        << "walk, case " << i << ": " << ::testing::PrintToString(c.ids);
    ASSERT_EQ(automaton.apply(c.ids), want)
        << "automaton, case " << i << ": " << ::testing::PrintToString(c.ids);
  }
}

TEST(LearnedOrderDifferential, OddModels) {
  std::mt19937 rng(20261216);
  for (int i = 0; i < 30000; ++i) expect_as_reference(odd_case(rng), i);
}

TEST(LearnedOrderDifferential, TrainedModels) {
  std::mt19937 rng(1216);
  for (int i = 0; i < 3000; ++i) expect_as_reference(trained_case(rng), i);
}

// Plain models over two or three base ids with runs: merges of equal ids,
// tokens that are not the result of their own string, and walks that give
// tokens back.
TEST(LearnedOrderDifferential, SmallAlphabetPlainModels) {
  std::mt19937 rng(424242);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int i = 0; i < 20000; ++i) {
    RandomCase c;
    const int alphabet = 2 + below(2);
    TokenId next = static_cast<TokenId>(alphabet);
    for (int count = below(16); count > 0; --count) {
      const TokenPair pair{static_cast<TokenId>(below(next)), static_cast<TokenId>(below(next))};
      if (c.merges.emplace(pair, next).second) ++next;
    }
    for (int length = below(48); length > 0; --length)
      c.ids.push_back(static_cast<TokenId>(below(alphabet)));
    expect_as_reference(c, i);
  }
}

// Runs long enough to be walked, of either parity, between other ids.
TEST(LearnedOrderDifferential, LongRuns) {
  const Record::Merges merges =
      merges_of({{1, 1, 3}, {3, 3, 4}, {4, 1, 5}, {2, 1, 6}, {4, 4, 7}, {7, 3, 8}});
  for (std::size_t run = 60; run < 72; ++run) {
    Ids ids{2};
    ids.insert(ids.end(), run, 1);
    ids.insert(ids.end(), {2, 1, 2});
    ids.insert(ids.end(), run / 2, 1);
    expect_as_reference(RandomCase{merges, ids}, static_cast<int>(run));
  }
}

// Runs of one id under tokens of many of its lengths (2, 4, 5, 6, 8, 16,
// 20, 24) and two that go on past a run (8 or 24 1s, then a 2): the walk
// takes the longest token along a run from a table and tries its shorter
// prefixes in turn, keeping the checks; near the run's end, and where the
// run is followed by a 2, it matches as usual.
TEST(LearnedOrderDifferential, RunsUnderTokensOfManyLengths) {
  const Record::Merges merges = merges_of({{1, 1, 4},
                                           {4, 4, 5},
                                           {5, 5, 6},
                                           {6, 6, 7},
                                           {7, 6, 8},
                                           {5, 1, 9},
                                           {9, 1, 10},
                                           {6, 2, 11},
                                           {7, 5, 12},
                                           {3, 1, 13},
                                           {8, 2, 14}});
  int i = 0;
  for (std::size_t run = 1; run < 140; ++run) {
    for (TokenId after : {TokenId{2}, TokenId{3}}) {
      Ids ids{3};
      ids.insert(ids.end(), run, 1);
      ids.push_back(after);
      ids.insert(ids.end(), run % 37, 1);
      expect_as_reference(RandomCase{merges, ids}, i++);
    }
  }
}

// Long runs in sequences of several chunks, some across a chunk's end: the
// chunks that hold a run are walked, the others run piecewise, and the whole
// is the learned order.
TEST(LearnedOrderDifferential, LongRunsAmongChunks) {
  const Record::Merges merges = merges_of(
      {{1, 1, 5}, {5, 5, 6}, {2, 3, 7}, {7, 1, 8}, {3, 4, 9}, {9, 9, 10}, {6, 1, 11}, {4, 2, 12}});
  std::mt19937 rng(1218);
  for (int i = 0; i < 12; ++i) {
    Ids ids;
    while (ids.size() < 3000) {
      if (rng() % 40 == 0) {
        ids.insert(ids.end(), 60 + rng() % 200, rng() % 2 ? 1 : 4);
      } else {
        ids.push_back(static_cast<TokenId>(1 + rng() % 4));
      }
    }
    expect_as_reference(RandomCase{merges, ids}, i);
  }
}

// Trained models moved to the top of the id space: the automaton's roots
// span every id up to the largest of a merge, and its cells go past them.
TEST(LearnedOrderDifferential, TrainedModelsAtTheTopOfTheIdSpace) {
  std::mt19937 rng(104);
  for (int i = 0; i < 1000; ++i) {
    const RandomCase c = trained_case(rng);
    TokenId largest = 0;
    for (const auto& [pair, merged] : c.merges) largest = std::max(largest, merged);
    for (TokenId id : c.ids) largest = std::max(largest, id);
    const auto shift = static_cast<TokenId>(0xFFFF - largest);
    RandomCase moved;
    for (const auto& [pair, merged] : c.merges) {
      moved.merges.emplace(TokenPair{static_cast<TokenId>(pair.first + shift),
                                     static_cast<TokenId>(pair.second + shift)},
                           static_cast<TokenId>(merged + shift));
    }
    for (TokenId id : c.ids) moved.ids.push_back(static_cast<TokenId>(id + shift));
    expect_as_reference(moved, i);
  }
}

// A chain of doublings spells tokens longer than the walk takes: sequences
// longer than those go piecewise, shorter ones are walked.
TEST(LearnedOrderDifferential, TokensLongerThanTheWalkTakes) {
  Record::Merges merges;
  merges.emplace(TokenPair{1, 2}, 3);
  for (TokenId id = 3; id < 15; ++id)
    merges.emplace(TokenPair{id, id}, static_cast<TokenId>(id + 1));
  const TokenWalk walk(merges);
  EXPECT_FALSE(walk.covers(TokenWalk::kMaxLength + 1));
  EXPECT_TRUE(walk.covers(TokenWalk::kMaxLength));
  for (std::size_t pairs :
       {std::size_t{5}, std::size_t{TokenWalk::kMaxLength / 2}, std::size_t{3000}}) {
    Ids ids;
    for (std::size_t i = 0; i < pairs; ++i) ids.insert(ids.end(), {1, 2});
    ids.push_back(1);
    expect_as_reference(RandomCase{merges, ids}, static_cast<int>(pairs));
  }
}

// A plain model of many merges, whose ranks fill many words of the passes'
// pending set, on texts spelled from its tokens, short and across blocks.
TEST(LearnedOrderDifferential, ManyMerges) {
  std::mt19937 rng(1218);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  constexpr TokenId kAlphabet = 40;
  Record::Merges merges;
  std::vector<Ids> spelled(kAlphabet + 1);
  for (TokenId id = 1; id <= kAlphabet; ++id) spelled[id] = {id};
  for (TokenId next = kAlphabet + 1; next < kAlphabet + 6000;) {
    const auto first = static_cast<TokenId>(1 + below(next - 1));
    const auto second = static_cast<TokenId>(1 + below(next - 1));
    if (!merges.emplace(TokenPair{first, second}, next).second) continue;
    spelled.push_back(spelled[first]);
    spelled.back().insert(spelled.back().end(), spelled[second].begin(), spelled[second].end());
    ++next;
  }
  for (int i = 0; i < 60; ++i) {
    Ids ids;
    const std::size_t length = i % 3 == 0 ? 1 + below(3000) : 1 + below(40);
    while (ids.size() < length) {
      const Ids& token = spelled[1 + below(spelled.size() - 1)];
      ids.insert(ids.end(), token.begin(), token.end());
    }
    expect_as_reference(RandomCase{merges, ids}, i);
  }
}

// One engine serves many sequences: nothing of one call leaks into the next.
TEST(LearnedOrderDifferential, OneEngineManyTexts) {
  std::mt19937 rng(7);
  RandomCase model = trained_case(rng);
  const LearnedOrder order(model.merges);
  for (int i = 0; i < 200; ++i) {
    Ids ids = trained_case(rng).ids;
    ASSERT_EQ(order.apply(ids), merge_in_learned_order_reference(ids, model.merges));
  }
}

// Engines of different models take turns on one thread, and one piece runs
// far past a block: each call gets the answer of its own model.
TEST(LearnedOrderDifferential, ModelsTakeTurnsOnOneThread) {
  std::mt19937 rng(1217);
  const Record::Merges long_piece = merges_of({{1, 2, 3}, {2, 1, 4}, {3, 3, 5}, {4, 4, 6}});
  Ids alternating;
  for (int i = 0; i < 100000; ++i) alternating.insert(alternating.end(), {1, 2});
  const LearnedOrder long_order(long_piece);
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_EQ(long_order.apply(alternating),
              merge_in_learned_order_reference(alternating, long_piece));
    const RandomCase small = trained_case(rng);
    ASSERT_EQ(LearnedOrder(small.merges).apply(small.ids),
              merge_in_learned_order_reference(small.ids, small.merges));
  }
}

// The checks an automaton keeps are its own: two models give (5, 3)
// opposite answers, (2, 3) -> 4 crossing it in one only, and take turns on
// one thread.
TEST(LearnedOrderDifferential, AutomatonsTakeTurnsOnOneThread) {
  const Record::Merges crossing = merges_of({{2, 3, 4}, {1, 2, 5}});
  const Record::Merges apart = merges_of({{3, 3, 4}, {1, 2, 5}});
  const TokenAutomaton first(crossing);
  const TokenAutomaton second(apart);
  const Ids ids{1, 2, 3};
  for (int turn = 0; turn < 3; ++turn) {
    ASSERT_EQ(first.apply(ids), (Ids{1, 4})) << turn;
    ASSERT_EQ(second.apply(ids), (Ids{5, 3})) << turn;
  }
}

// A text longer than the buffers a thread keeps (4 M ids) walks in buffers
// of its own; the kept ones serve the short texts before and after it.
TEST(LearnedOrderDifferential, TextsPastTheKeptBuffers) {
  std::mt19937 rng(1220);
  RandomCase model = trained_case(rng);
  while (model.ids.size() < 100) model = trained_case(rng);
  const LearnedOrder order(model.merges);
  ASSERT_NE(order.automaton(), nullptr);
  Ids long_text;
  while (long_text.size() < 4'500'000) {
    long_text.insert(long_text.end(), model.ids.begin(), model.ids.end());
    long_text.push_back(model.ids[rng() % model.ids.size()]);
  }
  const Ids short_text(model.ids.begin(), model.ids.begin() + 50);
  for (const Ids* ids : {&short_text, static_cast<const Ids*>(&long_text), &short_text}) {
    ASSERT_EQ(order.automaton()->apply(*ids), order.apply_blocks(*ids));
  }
}

// Threads share one automaton and fill its checks at once, each getting the
// reference's ids.
TEST(LearnedOrderDifferential, OneAutomatonManyThreads) {
  std::mt19937 rng(1219);
  const RandomCase model = trained_case(rng);
  const TokenAutomaton automaton(model.merges);
  // Texts over the model's text's base ids.
  std::vector<Ids> texts;
  for (int i = 0; i < 64; ++i) {
    Ids ids = model.ids;
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize(ids.size() * static_cast<std::size_t>(i) / 64);
    texts.push_back(ids);
  }
  std::vector<Ids> want;
  for (const Ids& ids : texts) want.push_back(merge_in_learned_order_reference(ids, model.merges));
  std::vector<std::vector<Ids>> got(4);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&] {
      for (const Ids& ids : texts) mine.push_back(automaton.apply(ids));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& mine : got) EXPECT_EQ(mine, want);
}

}  // namespace
}  // namespace tavrel
