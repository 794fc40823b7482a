// The base-id passes: chunk_text and chunk_ids of training input, base_ids of
// the encoder.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "codec/encoder.h"
#include "model/record.h"
#include "test_util.h"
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
      {"a\xFF" "b\xE2\x82", "a" R "b" R},
      {"<|im_\xFF" "end|>", "<|im_" R "end|>"},  // decoded first, so no marker
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_text(c.bytes), c.text) << c.bytes;
  }
}

TEST(ChunkIdsTest, NewClustersGetTheNextIds) {
  struct Case {
    std::string_view bytes;
    Ids ids;          // on a record holding only "oov"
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
}

}  // namespace
}  // namespace tavrel
