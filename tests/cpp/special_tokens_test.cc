// Special tokens and byte tokens: recognition, refusals, ids, byte fallback
// in the learned encoder, and the canonical model bytes.
#include "model/special_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/exact_encoder.h"
#include "codec/learned_encoder.h"
#include "model/model_file.h"
#include "test_util.h"

namespace tavrel {
namespace {

// "oov" -> 0, a -> 1, b -> 2, ab -> 3 (a merge).
Record small_model() {
  Record record;
  record.reserve_oov();
  record.add_grapheme("a");
  record.add_grapheme("b");
  record.add_merge({1, 2});
  return record;
}

std::vector<SpecialToken> added_specials(std::vector<std::string> texts) {
  Record record = small_model();
  add_tokens(record, texts, false);
  return special_tokens(record);
}

TEST(SpecialTokensTest, ByteTokenKeys) {
  EXPECT_EQ(byte_token_key(0x00), "<0x00>");
  EXPECT_EQ(byte_token_key(0x4F), "<0x4F>");
  EXPECT_EQ(byte_token_key(0xFF), "<0xFF>");
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(byte_of_key(byte_token_key(static_cast<std::uint8_t>(b))), b);
  }
  for (std::string_view key :
       {"<0xff>", "<0x4f>", "<0xG0>", "<0x0>", "<0x000>", "0x41", "<0X41>", "(0x41)", ""}) {
    EXPECT_EQ(byte_of_key(key), std::nullopt) << key;
  }
}

TEST(SpecialTokensTest, RecognisedByContent) {
  Record record = small_model();
  // A special token written by hand, after the merge's id.
  record.insert_text("<|endoftext|>", 4);
  record.insert_token(4, "<|endoftext|>");
  // Not special: lookup differs from the key.
  record.insert_text("<|pad|>", 5);
  record.insert_token(5, "x");
  // Not special: its id is in a merge.
  record.insert_text("<|sep|>", 6);
  record.insert_token(6, "<|sep|>");
  record.insert_merge({6, 1}, 7);
  record.insert_token(7, "<|sep|>a");
  // Not special: one cluster (CR LF), though its key equals its bytes.
  record.insert_text("\r\n", 8);
  record.insert_token(8, "\r\n");
  // Not special: no lookup entry.
  record.insert_text("<|gone|>", 9);
  // Not special: the key of a byte token, even when its bytes are the key.
  record.insert_text("<0x41>", 10);
  record.insert_token(10, "<0x41>");
  record.insert_text("<|bos|>", 11);
  record.insert_token(11, "<|bos|>");
  EXPECT_EQ(special_tokens(record),
            (std::vector<SpecialToken>{{"<|endoftext|>", 4}, {"<|bos|>", 11}}));
  EXPECT_EQ(byte_token_ids(record), std::nullopt);
}

TEST(SpecialTokensTest, TrainedModelHasNone) {
  EXPECT_TRUE(special_tokens(small_model()).empty());
  EXPECT_TRUE(special_tokens(Record()).empty());
}

TEST(SpecialTokensTest, NewTokensTakeTheNextIds) {
  Record record;
  add_tokens(record, std::vector<std::string>{"<|endoftext|>", "<|pad|>"}, true);
  // "oov" first, as training gives it; then the texts in order; then bytes.
  EXPECT_EQ(record.id_of("oov"), TokenId{0});
  EXPECT_EQ(*record.bytes_of(0), "");
  EXPECT_EQ(special_tokens(record),
            (std::vector<SpecialToken>{{"<|endoftext|>", 1}, {"<|pad|>", 2}}));
  auto bytes = byte_token_ids(record);
  ASSERT_TRUE(bytes);
  for (int b = 0; b < 256; ++b) EXPECT_EQ((*bytes)[b], 3 + b);
  EXPECT_EQ(record.token_count(), 259u);

  // On a trained model they follow its last id; byte tokens already there
  // are kept, not added again.
  add_tokens(record, std::vector<std::string>{"<|im_sep|>"}, true);
  EXPECT_EQ(record.id_of("<|im_sep|>"), TokenId{259});
  EXPECT_EQ(record.token_count(), 260u);

  Record trained = small_model();
  add_tokens(trained, {}, true);
  EXPECT_EQ((*byte_token_ids(trained))[0], 4);
  EXPECT_EQ((*byte_token_ids(trained))[255], 259);
}

TEST(SpecialTokensTest, RefusedTexts) {
  struct Case {
    std::vector<std::string> texts;
    std::string message;  // a part of the failure's message
  };
  const std::string e_acute = utf8({'e', 0x301});  // one cluster of two code points
  const std::vector<Case> cases = {
      {{""}, "at least two grapheme clusters"},
      {{"x"}, "at least two grapheme clusters"},
      {{e_acute}, "at least two grapheme clusters"},
      {{"\r\n"}, "at least two grapheme clusters"},
      {{"<|a\n|>"}, "must not contain a line feed"},
      {{"oov"}, "\"oov\" is the token of unknown clusters"},
      {{"<0x41>"}, "the name of a byte token"},
      {{"ab"}, "already holds this text"},
      {{"<|x|>", "<|y|>", "<|x|>"}, "\"<|x|>\": given twice"},
      {{std::string("<|\xFF|>")}, "valid UTF-8"},
      // Ordinary text, though no token of the model: letters, digits,
      // marks and separators of any script.
      {{"the"}, "ordinary text holds it"},
      {{"the cat"}, "ordinary text holds it"},
      {{"2024"}, "ordinary text holds it"},
      {{e_acute + e_acute}, "ordinary text holds it"},
      {{utf8({0x65E5, 0x672C, 0x8A9E})}, "ordinary text holds it"},      // CJK
      {{utf8({0x915, 0x94D, 0x937, 0x93E})}, "ordinary text holds it"},  // marks
      {{utf8({'a', 0x3000, 'b'})}, "ordinary text holds it"},            // ideographic space
      {{utf8({0x661, 0x662, 0x2167})}, "ordinary text holds it"},        // digits, numerals
  };
  for (const Case& c : cases) {
    Record record = small_model();
    record.insert_text("ab", 9);  // a multi-cluster key already present
    const std::string before = serialize_model_canonical(record);
    EXPECT_NE(failure_of([&] { add_tokens(record, c.texts, true); }).find(c.message),
              std::string::npos)
        << c.texts.back() << " -> " << failure_of([&] { add_tokens(record, c.texts, true); });
    EXPECT_EQ(kind_of([&] { add_tokens(record, c.texts, true); }), FailureKind::kRefused);
    EXPECT_EQ(serialize_model_canonical(record), before) << "a refused call changed the model";
  }
  EXPECT_EQ(added_specials({"<" + e_acute + e_acute + ">"}),
            (std::vector<SpecialToken>{{"<" + e_acute + e_acute + ">", 4}}));
}

TEST(SpecialTokensTest, MarkupIsAccepted) {
  // One symbol, punctuation mark or emoji among the letters makes markup of
  // a text.
  const std::vector<std::string> texts = {"<|endoftext|>",
                                          "<|pad|>",
                                          "<|im_start|>",
                                          "<|im_end|>",
                                          "[PAD]",
                                          "[CLS]",
                                          "<s>",
                                          "</s>",
                                          "<unk>",
                                          "the.",
                                          "__",
                                          utf8({0x2764, 0x2764}),
                                          utf8({0x1F600, 'x'})};
  Record record = small_model();
  add_tokens(record, texts, false);
  EXPECT_EQ(special_tokens(record).size(), texts.size());
}

TEST(SpecialTokensTest, TheTextOfALearnedTokenIsRefused) {
  // "ab" is no key of unicode_lookup, only the bytes of merged token 3: a
  // special token "ab" would take every "ab" of a text.
  Record record = small_model();
  const std::string before = serialize_model_canonical(record);
  const std::string message =
      failure_of([&] { add_tokens(record, std::vector<std::string>{"ab"}, false); });
  EXPECT_NE(message.find("token 3 of the model already stands for this text"), std::string::npos)
      << message;
  EXPECT_EQ(serialize_model_canonical(record), before);
}

TEST(SpecialTokensTest, FullIdSpaceIsRefused) {
  Record record;
  for (std::size_t id = 0; id < kIdSpace - 256; ++id) {
    record.insert_token(static_cast<TokenId>(id), std::to_string(id));
  }
  record.insert_text("oov", 0);
  const std::string message =
      failure_of([&] { add_tokens(record, std::vector<std::string>{"<|x|>"}, true); });
  EXPECT_NE(message.find("the token id space is full"), std::string::npos) << message;
  EXPECT_EQ(kind_of([&] { add_tokens(record, std::vector<std::string>{"<|x|>"}, true); }),
            FailureKind::kIdSpaceFull);
  EXPECT_EQ(record.token_count(), kIdSpace - 256);
  add_tokens(record, {}, true);  // exactly fills it
  EXPECT_EQ(record.token_count(), kIdSpace);
}

TEST(SpecialTokensTest, ByteKeyHeldByAnotherTokenIsRefused) {
  Record record = small_model();
  record.insert_text("<0x41>", 1);  // names "a"'s id, whose bytes are "a" = 0x61
  EXPECT_NE(
      failure_of([&] { add_tokens(record, {}, true); }).find("not the byte token of byte 0x41"),
      std::string::npos);
  EXPECT_EQ(kind_of([&] { add_tokens(record, {}, true); }), FailureKind::kRefused);
}

// A model with "oov", a few clusters, a merge and byte fallback.
Record fallback_model() {
  Record record = small_model();  // a, b, ab
  add_tokens(record, std::vector<std::string>{"<|endoftext|>"}, true);
  return record;
}

TEST(ByteFallbackTest, UnknownClustersBecomeTheirBytes) {
  const Record record = fallback_model();
  const ByteTokenIds bytes = *byte_token_ids(record);
  const std::string snowman = utf8({0x2603});  // E2 98 83
  EXPECT_EQ(CorpusBaseIds(record, &bytes)("a" + snowman + "b\n" + snowman),
            (std::vector<TokenId>{1, bytes[0xE2], bytes[0x98], bytes[0x83], 2, bytes['\n'],
                                  bytes[0xE2], bytes[0x98], bytes[0x83]}));
  // Without byte fallback the same text keeps the "oov" rule.
  EXPECT_EQ(base_ids(small_model(), "a" + snowman), (std::vector<TokenId>{1, 0}));
}

TEST(ByteFallbackTest, LearnedEncodingRoundTripsEveryText) {
  const LearnedEncoder encoder =
      LearnedEncoder::from_model_bytes(serialize_model(fallback_model()));
  ASSERT_TRUE(encoder.byte_fallback());
  const ExactEncoder exact = ExactEncoder::from_model_bytes(serialize_model(fallback_model()));
  EXPECT_FALSE(exact.byte_fallback());
  std::mt19937 random(7);
  const std::vector<char32_t> alphabet = {'a',    'b',     'c',    '\r', '\n',   0x301,
                                          0x200D, 0x1F469, 0x2603, 0xE9, 0x1100, 0x1161};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) append_utf8(text, alphabet[random() % alphabet.size()]);
    const std::vector<TokenId> ids = encoder.encode(text);
    EXPECT_EQ(decode(encoder.record(), ids), text);
    // The special token and "oov" never come out of text.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), TokenId{0}), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), TokenId{4}), 0);
  }
  EXPECT_EQ(encoder.encode("abab"), (std::vector<TokenId>{3, 3}));
  EXPECT_EQ(exact.encode("c"), (std::vector<TokenId>{0}));
}

TEST(CanonicalModelTest, SameBytesInAnyEntryOrder) {
  const Record model = fallback_model();
  const std::string canonical = serialize_model_canonical(model);
  // The same entries inserted in shuffled orders, into maps keyed afresh.
  std::mt19937 random(11);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<TokenId, std::string>> lookup(model.lookup().begin(),
                                                        model.lookup().end());
    std::vector<std::pair<TokenPair, TokenId>> merges(model.merges().begin(), model.merges().end());
    std::vector<std::pair<std::string, TokenId>> texts(model.unicode_lookup().begin(),
                                                       model.unicode_lookup().end());
    std::shuffle(lookup.begin(), lookup.end(), random);
    std::shuffle(texts.begin(), texts.end(), random);
    Record copy;
    for (auto& [id, bytes] : lookup) copy.insert_token(id, bytes);
    for (auto& [pair, id] : merges) copy.insert_merge(pair, id);
    for (auto& [text, id] : texts) copy.insert_text(text, id);
    EXPECT_EQ(serialize_model_canonical(copy), canonical);
  }
  // A file of the canonical bytes is the same model, and canonical already.
  const Record parsed = parse_model(canonical);
  EXPECT_EQ(serialize_model_canonical(parsed), canonical);
  EXPECT_EQ(canonical.size(), serialize_model(model).size());
  // Entries sorted: lookup by id, so id 0 ("oov"'s empty bytes) comes first.
  EXPECT_EQ(canonical.substr(8, 10), std::string(10, '\0'));
}

TEST(CanonicalModelTest, DifferentModelsDiffer) {
  Record a = small_model();
  Record b = small_model();
  b.insert_merge({2, 1}, 3);
  EXPECT_NE(serialize_model_canonical(a), serialize_model_canonical(b));
  EXPECT_EQ(serialize_model_canonical(Record()), std::string(24, '\0'));
}

}  // namespace
}  // namespace tavrel
