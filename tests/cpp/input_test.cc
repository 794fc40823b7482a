// The base-id passes: chunk_text and chunk_ids of training input, base_ids of
// the encoder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "codec/encoder.h"
#include "model/record.h"
#include "test_util.h"
#include "text/grapheme.h"
#include "train/input.h"

namespace tavrel {
namespace {

using Ids = std::vector<TokenId>;

#define R "\xEF\xBF\xBD"     // U+FFFD
#define E_ACUTE "e\xCC\x81"  // e and a combining acute accent: one cluster

TEST(ChunkTextTest, Cases) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<|im_start|>hi<|im_end|>", "^hi^"},
      {"<<|im_end|>>", "<^>"},
      {"<|im_<|im_end|>", "<|im_^"},
      {"<|im_start|", "<|im_start|"},  // cut before its end: plain text
      {"<|IM_END|>", "<|IM_END|>"},
      {"a\xFF"
       "b\xE2\x82",
       "a" R "b" R},
      {"<|im_\xFF"
       "end|>",
       "<|im_" R "end|>"},  // decoded first, so no marker
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_text(c.bytes), c.text) << c.bytes;
  }
}

TEST(ChunkIdsTest, NewClustersGetTheNextIds) {
  struct Case {
    std::string_view bytes;
    Ids ids;             // on a record holding only "oov"
    std::size_t tokens;  // afterwards
  } cases[] = {
      {"", {}, 1},
      {"abab", {1, 2, 1, 2}, 3},
      {E_ACUTE "e" E_ACUTE, {1, 2, 1}, 3},
      {"\r\n\n", {1, 2}, 3},
      {"<|im_start|>a^", {1, 2, 1}, 3},  // the marker is "^"
      {"\xFF\xFE", {1, 1}, 2},           // two U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Record record;
    record.reserve_oov();
    EXPECT_EQ(chunk_ids(c.bytes, record), c.ids);
    EXPECT_EQ(record.token_count(), c.tokens);
  }
}

TEST(ChunkIdsTest, KnownClustersKeepTheirIds) {
  Record record;
  record.reserve_oov();
  EXPECT_EQ(chunk_ids("ab" E_ACUTE, record), (Ids{1, 2, 3}));
  EXPECT_EQ(chunk_ids(E_ACUTE "cba", record), (Ids{3, 4, 2, 1}));
  EXPECT_EQ(record.id_of("c"), std::optional<TokenId>(4));
  EXPECT_EQ(*record.bytes_of(3), E_ACUTE);
}

TEST(BaseIdsTest, Cases) {
  Record record;
  record.insert_text("oov", 0);
  record.insert_text("a", 7);
  record.insert_text(E_ACUTE, 9);
  record.insert_text("<", 3);
  struct Case {
    std::string_view text;
    Ids ids;
  } cases[] = {
      {"", {}},
      {"aa", {7, 7}},
      {"ab", {7, 0}},
      {E_ACUTE "e", {9, 0}},
      {"<|im_end|>", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // markers are plain text here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base_ids(record, c.text), c.ids) << c.text;
  }
}

TEST(BaseIdsTest, UnknownClusterWithoutOovFails) {
  Record record;
  record.insert_text("a", 1);
  EXPECT_EQ(base_ids(record, "aa"), (Ids{1, 1}));
  EXPECT_EQ(failure_of([&] { base_ids(record, "ab"); }), kAbsentValueText);
  EXPECT_EQ(failure_of([&] { base_ids(record, E_ACUTE); }), kAbsentValueText);
  // The corpus encoders' words for it; both of the missing-oov kind.
  EXPECT_EQ(failure_of([&] { base_ids_or_missing_oov(record, "ab"); }), kMissingOovText);
  EXPECT_EQ(kind_of([&] { base_ids(record, "ab"); }), FailureKind::kMissingOov);
  EXPECT_EQ(kind_of([&] { base_ids_or_missing_oov(record, "ab"); }), FailureKind::kMissingOov);
}

// A long text of thousands of distinct clusters of one to eighteen bytes, so
// that the cache of multi-byte clusters is made, collides and evicts.
std::string many_clusters() {
  std::vector<std::string> clusters = {
      "a",
      "\r\n",
      E_ACUTE,
      "e\xCC\x81\xCC\x82",                 // 1, 2, 3, 5 bytes
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",  // thumbs up, skin tone: 8
      "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",  // a flag: 8
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",  // 18
      "a\xCC\x81\xCC\x81\xCC\x81",                                                 // 7
  };
  // Clusters that differ in their last bytes only: flags, skin tones, marks.
  for (char32_t c = 0x1F1E6; c <= 0x1F1FF; ++c) clusters.push_back(utf8({0x1F1EB, c}));
  for (char32_t c = 0x1F3FB; c <= 0x1F3FF; ++c) clusters.push_back(utf8({0x1F44D, c}));
  for (char32_t c = 0x300; c < 0x340; ++c) clusters.push_back(utf8({U'e', 0x301, c}));
  for (char32_t c = 0x100; c < 0x300; ++c) clusters.push_back(utf8({c}));
  for (char32_t c = 0x4E00; c < 0x5E00; ++c) clusters.push_back(utf8({c}));
  for (char32_t c = 0x1F600; c < 0x1F650; ++c) clusters.push_back(utf8({c}));
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 40000; ++i) {
    text += clusters[random() % clusters.size()];
    if (random() % 4 == 0) text += ' ';
  }
  return text;
}

std::vector<std::string_view> clusters_of(std::string_view text) {
  std::vector<std::string_view> clusters;
  for_each_grapheme(text, [&](std::string_view cluster) { clusters.push_back(cluster); });
  return clusters;
}

// What the ids must be: every cluster looked up on its own.
TEST(BaseIdsTest, ManyClustersMapAsOneByOne) {
  const std::string text = many_clusters();
  Record record;
  record.insert_text("oov", 0);
  TokenId next = 1;
  const std::vector<std::string_view> clusters = clusters_of(text);
  // Half of the distinct clusters known, the rest "oov".
  for (std::size_t i = 0; i < clusters.size(); i += 2) {
    if (!record.id_of(clusters[i])) record.insert_text(std::string(clusters[i]), next++);
  }
  Ids expected;
  for (std::string_view cluster : clusters) expected.push_back(record.id_of(cluster).value_or(0));
  EXPECT_EQ(base_ids(record, text), expected);
}

TEST(ChunkIdsTest, ManyClustersMapAsOneByOne) {
  const std::string text = many_clusters();
  Record record;
  record.reserve_oov();
  const Ids ids = chunk_ids(text, record);
  const std::vector<std::string_view> clusters = clusters_of(text);
  ASSERT_EQ(ids.size(), clusters.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(record.id_of(clusters[i]), std::optional<TokenId>(ids[i])) << i;
  }
}

}  // namespace
}  // namespace tavrel
