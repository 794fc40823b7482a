// Token spans: worked cases on plain and odd models, then random models whose
// spans must tile the text, each token standing for the bytes it covers.
#include "codec/token_spans.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/exact_encoder.h"
#include "codec/learned_encoder.h"
#include "test_util.h"

namespace tavrel {
namespace {

using Ids = std::vector<TokenId>;
using Spans = std::vector<ByteSpan>;

struct MergeSpec {
  TokenId first, second, merged;
};

// "oov" -> 0 (no bytes), a..e -> 1..5, "é" -> 6; each merge's bytes joined.
Record letters(const std::vector<MergeSpec>& merges) {
  Record record;
  record.insert_text("oov", 0);
  record.insert_token(0, "");
  for (TokenId i = 0; i < 5; ++i) {
    const std::string letter(1, static_cast<char>('a' + i));
    record.insert_text(letter, i + 1);
    record.insert_token(i + 1, letter);
  }
  record.insert_text(utf8({0xE9}), 6);
  record.insert_token(6, utf8({0xE9}));
  for (const MergeSpec& m : merges) {
    record.insert_merge({m.first, m.second}, m.merged);
    record.insert_token(m.merged, *record.bytes_of(m.first) + *record.bytes_of(m.second));
  }
  return record;
}

TEST(TokenSpansTest, WorkedCases) {
  struct Case {
    const char* what;
    std::vector<MergeSpec> merges;
    std::string text;
    Ids ids;
    Spans spans;
  };
  const std::string snowman = utf8({0x2603});
  const Case cases[] = {
      {"empty text", {}, "", {}, {}},
      {"no merges", {}, "ab", {1, 2}, {{0, 1}, {1, 2}}},
      {"merges chain", {{1, 2, 10}, {10, 3, 11}}, "abcab", {11, 10}, {{0, 3}, {3, 5}}},
      {"a cluster of two bytes", {{1, 6, 10}}, "a" + utf8({0xE9}) + "b", {10, 2}, {{0, 3}, {3, 4}}},
      {"an unknown cluster is one oov",
       {},
       "a" + snowman + "b",
       {1, 0, 2},
       {{0, 1}, {1, 4}, {4, 5}}},
      {"a merge with oov", {{1, 0, 10}}, "a" + snowman, {10}, {{0, 4}}},
      // Odd models: a merge into one of its parts, two merges into one id.
      {"merge into its own part", {{1, 2, 1}}, "abbbc", {1, 3}, {{0, 4}, {4, 5}}},
      {"two merges share an id",
       {{1, 2, 9}, {2, 3, 9}},
       "bcabc",
       {9, 1, 9},
       {{0, 2}, {2, 3}, {3, 5}}},
      {"a merged id that is also a base id",
       {{1, 2, 3}},
       "abcab",
       {3, 3, 3},
       {{0, 2}, {2, 3}, {3, 5}}},
      // The base ids hold a merged id that a later merge takes as a part:
      // the encoder must not hand them to the engine of base ids alone.
      {"a cluster's id is a part of a later merge", {{1, 2, 3}, {3, 3, 4}}, "abc", {4}, {{0, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LearnedEncoder encoder(letters(c.merges));
    const Ids base = encoder.base_ids(c.text);
    const Ids ids = encoder.merge(base);
    ASSERT_EQ(ids, c.ids);
    EXPECT_EQ(encoder.spans().spans(encoder.record(), c.text, base, ids, false), c.spans);
  }
}

TEST(TokenSpansTest, ByteFallbackGivesEachByteItsOwnSpan) {
  Record record = letters({});
  const TokenSpans spans(record);
  const std::string text = "a" + utf8({0x2603});  // E2 98 83
  // The base ids of a model with byte tokens 100.. for the three bytes.
  const Ids base = {1, 100, 101, 102};
  EXPECT_EQ(spans.spans(record, text, base, base, true), (Spans{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
}

TEST(TokenSpansTest, RefusesTokensThatAreNoEncodingOfTheText) {
  const Record record = letters({{1, 2, 10}});
  const TokenSpans spans(record);
  struct Case {
    const char* what;
    Ids base, tokens;
  };
  const Case cases[] = {
      {"a token too many", {1, 2}, {10, 3}},
      {"a token too few", {1, 2, 3}, {10}},
      {"another id", {1, 2}, {1, 3}},
      {"a merge of other parts", {2, 1}, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    for (TokenId id : c.base) text += *record.bytes_of(id);
    EXPECT_EQ(failure_of([&] { spans.spans(record, text, c.base, c.tokens, false); }),
              kCannotPlaceText);
    EXPECT_EQ(kind_of([&] { spans.spans(record, text, c.base, c.tokens, false); }),
              FailureKind::kRefused);
  }
}

// Random models (plain ones and odd ones with merged ids reused) and random
// texts: the spans tile the text in order, and a token with bytes stands for
// exactly the bytes it spans, for both encoders.
TEST(TokenSpansTest, SpansTileTheTextOnRandomModels) {
  std::mt19937 rng(23);
  for (int round = 0; round < 200; ++round) {
    const bool odd = round % 2;
    std::vector<MergeSpec> merges;
    TokenId next = 10;
    for (int k = 0; k < 12; ++k) {
      std::uniform_int_distribution<int> part(1, next - 1);
      TokenId a = static_cast<TokenId>(part(rng)), b = static_cast<TokenId>(part(rng));
      if (a >= 7 && a < 10) a = 1;
      if (b >= 7 && b < 10) b = 2;
      const bool reuse = odd && next > 10 && rng() % 3 == 0;
      bool taken = false;
      for (const MergeSpec& m : merges) taken |= m.first == a && m.second == b;
      // A pair already merged gets no second id, so that every id below
      // `next` stays a token with bytes.
      if (taken) continue;
      const TokenId merged = reuse ? static_cast<TokenId>(next - 1) : next++;
      merges.push_back({a, b, merged});
    }
    const Record record = letters(merges);
    std::string text;
    const int length = static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) {
      const unsigned pick = rng() % 8;
      text += pick < 5    ? std::string(1, static_cast<char>('a' + pick))
              : pick == 5 ? utf8({0xE9})
                          : utf8({0x2603});
    }
    const std::string model = "round " + std::to_string(round) + ": " + text;
    SCOPED_TRACE(model);
    auto check = [&](const Ids& base, const Ids& ids, const TokenSpans& spans) {
      const Spans got = spans.spans(record, text, base, ids, false);
      ASSERT_EQ(got.size(), ids.size());
      std::size_t at = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].start, at);
        ASSERT_GT(got[i].end, got[i].start);
        at = got[i].end;
        // Odd models may give a token other bytes than its runs hold.
        if (!odd && ids[i] != 0) {
          EXPECT_EQ(*record.bytes_of(ids[i]), text.substr(got[i].start, got[i].end - got[i].start));
        }
      }
      EXPECT_EQ(at, text.size());
    };
    const LearnedEncoder learned(letters(merges));
    const Ids base = learned.base_ids(text);
    check(base, learned.merge(base), learned.spans());
    const ExactEncoder exact(letters(merges));
    check(base, exact.merge(base), exact.spans());
  }
}

}  // namespace
}  // namespace tavrel
