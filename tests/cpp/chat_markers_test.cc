// The chat-marker rule (text/chat_markers.h) and encoding as training reads
// (codec/training_reads.h): worked cases, then random texts of marker
// fragments against a plain reference, every offset mapped back.
#include "text/chat_markers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/exact_encoder.h"
#include "codec/learned_encoder.h"
#include "codec/training_reads.h"
#include "test_util.h"

namespace tavrel {
namespace {

using Ids = std::vector<TokenId>;

// The rule written the plain way: at each place, the marker that starts
// there becomes "^".
std::string reference_read(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with(kStartMarkerText)) {
      out += '^';
      at += kStartMarkerText.size();
    } else if (rest.starts_with(kEndMarkerText)) {
      out += '^';
      at += kEndMarkerText.size();
    } else {
      out += text[at++];
    }
  }
  return out;
}

bool holds_marker(std::string_view text) {
  return text.find(kStartMarkerText) != std::string_view::npos ||
         text.find(kEndMarkerText) != std::string_view::npos;
}

// Every offset of the text read, mapped back, must cut the text into the
// bytes read: each byte of the text read stands for itself, or for a whole
// marker when it is a replaced "^".
void expect_offsets_map_back(std::string_view text, const MarkerFreeText& read) {
  std::vector<std::size_t> offsets(read.read().size() + 1);
  for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
  read.to_text_offsets(offsets);
  ASSERT_EQ(offsets.front(), 0u);
  ASSERT_EQ(offsets.back(), text.size());
  std::size_t marker = 0;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    const std::string_view stands_for = text.substr(offsets[i], offsets[i + 1] - offsets[i]);
    if (marker < read.markers().size() && read.markers()[marker].in_result == i) {
      EXPECT_TRUE(stands_for == kStartMarkerText || stands_for == kEndMarkerText) << i;
      EXPECT_EQ(read.markers()[marker].in_text, offsets[i]);
      ++marker;
    } else {
      EXPECT_EQ(stands_for, read.read().substr(i, 1)) << i;
    }
  }
  EXPECT_EQ(marker, read.markers().size());
}

TEST(MarkerFreeTextTest, Cases) {
  struct Case {
    std::string_view text;
    std::string_view read;
    std::size_t markers;
  } cases[] = {
      {"", "", 0},
      {"plain", "plain", 0},
      {"<|im_start|>hi<|im_end|>", "^hi^", 2},
      {"<<|im_end|>>", "<^>", 1},
      {"<|im_<|im_end|>", "<|im_^", 1},
      {"<|im_start|", "<|im_start|", 0},  // a near miss reads as it is
      {"^<|im_end|>^", "^^^", 1},         // a "^" of the text stays itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MarkerFreeText read(c.text);
    EXPECT_EQ(read.read(), c.read);
    EXPECT_EQ(read.markers().size(), c.markers);
    expect_offsets_map_back(c.text, read);
  }
}

TEST(MarkerFreeTextTest, RandomFragmentsMatchTheReference) {
  const std::vector<std::string> fragments = {"a",
                                              "<",
                                              "|",
                                              ">",
                                              "^",
                                              "<|im_",
                                              "start|>",
                                              "end|>",
                                              std::string(kStartMarkerText),
                                              std::string(kEndMarkerText),
                                              "\xC3\xA9"};
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(random() % 12);
    for (int i = 0; i < pieces; ++i) text += fragments[random() % fragments.size()];
    SCOPED_TRACE(text);
    const MarkerFreeText read(text);
    ASSERT_EQ(read.read(), reference_read(text));
    EXPECT_FALSE(holds_marker(read.read()));
    if (!has_marker(text)) EXPECT_EQ(read.read().data(), text.data());  // no copy
    std::size_t counted = 0;
    EXPECT_EQ(chunk_text(text, &counted), read.read());
    EXPECT_EQ(counted, read.markers().size());
    expect_offsets_map_back(text, read);
  }
}

// "oov" 0, "a" 1, "b" 2, "^" 3, then the merges (1, 3) -> 4 and (4, 2) -> 5.
Record caret_model() {
  Record record;
  record.insert_text("oov", 0);
  record.insert_token(0, "");
  const std::string_view clusters[] = {"a", "b", "^"};
  for (TokenId id = 1; id <= 3; ++id) {
    record.insert_text(std::string(clusters[id - 1]), id);
    record.insert_token(id, std::string(clusters[id - 1]));
  }
  record.insert_merge({1, 3}, 4);
  record.insert_token(4, "a^");
  record.insert_merge({4, 2}, 5);
  record.insert_token(5, "a^b");
  return record;
}

template <class Encoder>
class TrainingReadsTest : public ::testing::Test {};
using Encoders = ::testing::Types<LearnedEncoder, ExactEncoder>;
TYPED_TEST_SUITE(TrainingReadsTest, Encoders);

TYPED_TEST(TrainingReadsTest, MarkersEncodeAsTheirCaret) {
  const TypeParam encoder(caret_model());
  struct Case {
    std::string_view text;
    Ids ids;
    std::vector<std::size_t> bounds;
  } cases[] = {
      {"a<|im_end|>b", {5}, {0, 12}},
      {"a^b", {5}, {0, 3}},
      {"<|im_start|>ab", {3, 1, 2}, {0, 12, 13, 14}},
      {"b<|im_start|><|im_end|>", {2, 3, 3}, {0, 1, 13, 23}},
      {"ab", {1, 2}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode_as_trained(encoder, c.text), c.ids);
    EXPECT_EQ(encode_as_trained(encoder, c.text), encoder.encode(reference_read(c.text)));
    Ids ids;
    std::vector<std::size_t> bounds;
    encode_bounds_as_trained(encoder, c.text, ids, bounds);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(bounds, c.bounds);
  }
}

}  // namespace
}  // namespace tavrel
