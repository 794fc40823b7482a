// The safe cuts of a document against the literal learned order: the ids
// of the parts a document is cut into at its safe cuts, each normalised and
// encoded alone, joined, are the ids of the whole.
#include "codec/document_cuts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/learned_encoder.h"
#include "model/special_tokens.h"
#include "pairs/pairs.h"
#include "test_util.h"
#include "text/utf8.h"
#include "train/input.h"

namespace tavrel {
namespace {

using Ids = std::vector<TokenId>;

// Pieces of documents: words and spaces, line feeds and CR LF, combining
// marks, emoji with skin tones and ZWJ, flags, ill-formed bytes, markers
// and their beginnings, clusters a model will not know.
const std::vector<std::string> kFragments = {"the",
                                             " ",
                                             "token",
                                             "\n",
                                             "\r\n",
                                             "\r",
                                             "e\xCC\x81",
                                             "\xCC\x81",
                                             "caf\xC3\xA9",
                                             "\xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD",
                                             "\xE2\x80\x8D",
                                             "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
                                             "\xF0\x9F\x87\xAB",
                                             "\xFF",
                                             "\xE2\x82",
                                             "\x80",
                                             "<|im_start|>",
                                             "<|im_end|>",
                                             "<|im_",
                                             "<",
                                             "^",
                                             "\xCE\xB1",
                                             "  ",
                                             "ing",
                                             "\xD9\x80",
                                             "a"};

std::string random_document(std::mt19937& rng, std::size_t fragments) {
  std::string out;
  for (std::size_t i = 0; i < fragments; ++i) out += kFragments[rng() % kFragments.size()];
  return out;
}

// A plain model as training makes one: the clusters of `text`, then each
// most frequent pair merged into a fresh id, `merges` times.
Record trained_on(const std::string& text, int merges, bool byte_fallback) {
  Record record;
  record.reserve_oov();
  Ids sample = chunk_ids(text, record);
  for (int i = 0; i < merges && sample.size() >= 2; ++i) {
    const TokenPair pair = most_frequent_pair(count_pairs(sample)).pair;
    if (record.merged_id(pair)) break;
    sample = merge_pair(sample, pair, record.add_merge(pair));
  }
  if (byte_fallback) add_tokens(record, {}, true);
  return record;
}

const std::vector<std::string> kMarkers = {std::string(kStartMarkerText),
                                           std::string(kEndMarkerText)};
constexpr TokenId kMarkerId = 65535;

// The ids of a document as the corpus command gives them, by the literal
// rule: the whole text normalised and merged at once (kCaret), or each text
// between markers alone with a stand-in id for every marker (kEdge).
Ids reference_ids(const LearnedEncoder& encoder, std::string_view bytes, MarkerRule rule) {
  auto merged = [&](std::string_view text) {
    return merge_in_learned_order_reference(encoder.base_ids(text), encoder.record().merges());
  };
  if (rule == MarkerRule::kCaret) return merged(chunk_text(bytes));
  const std::string text = decode_utf8_lossy(bytes);
  Ids out;
  std::size_t at = 0;
  for (;;) {
    std::size_t next = std::string::npos, size = 0;
    for (const std::string& marker : kMarkers) {
      const std::size_t found = text.find(marker, at);
      if (found < next) next = found, size = marker.size();
    }
    const Ids part = merged(std::string_view(text).substr(at, next - at));
    out.insert(out.end(), part.begin(), part.end());
    if (next == std::string::npos) return out;
    out.push_back(kMarkerId);
    at = next + size;
  }
}

Ids parts_ids(const LearnedEncoder& encoder, std::string_view bytes,
              const std::vector<std::size_t>& cuts, MarkerRule rule) {
  Ids out;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const std::size_t end = k < cuts.size() ? cuts[k] : bytes.size();
    const Ids part = reference_ids(encoder, bytes.substr(start, end - start), rule);
    out.insert(out.end(), part.begin(), part.end());
    start = end;
  }
  return out;
}

// The cuts the corpus command makes: blocks of `block` bytes read in turn,
// a part cut off whenever the bytes held pass `want`.
std::vector<std::size_t> streamed_cuts(const DocumentCuts& cuts, std::string_view bytes,
                                       std::size_t want, std::size_t block) {
  std::vector<std::size_t> out;
  std::size_t start = 0, held = 0;
  std::optional<DocumentCuts::Resume> resume;
  while (held < bytes.size()) {
    held = std::min(bytes.size(), held + block);
    const bool final = held == bytes.size();
    while (held - start > want) {
      const auto found =
          cuts.find(bytes.substr(start, held - start), want, resume ? &*resume : nullptr, final);
      if (found.cut == 0) {
        resume = found.resume;
        break;
      }
      start += found.cut;
      out.push_back(start);
      resume.reset();
    }
  }
  return out;
}

class DocumentCutsDifferential : public ::testing::TestWithParam<std::tuple<MarkerRule, bool>> {};

TEST_P(DocumentCutsDifferential, CutsKeepTheIdsOfTheWhole) {
  const auto [rule, byte_fallback] = GetParam();
  std::mt19937 rng(3606);
  const LearnedEncoder encoder(trained_on(random_document(rng, 4000), 300, byte_fallback));
  ASSERT_TRUE(encoder.order().plain());
  const DocumentCuts cuts(encoder, kMarkers, rule);
  std::size_t found = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string document = random_document(rng, 1 + rng() % 120);
    const Ids whole = reference_ids(encoder, document, rule);
    const std::vector<std::size_t> all = cuts.all(document);
    found += all.size();
    ASSERT_EQ(parts_ids(encoder, document, all, rule), whole) << i << ": " << document;
    for (std::size_t cut : all) {
      ASSERT_EQ(parts_ids(encoder, document, {cut}, rule), whole) << i << " at " << cut;
    }
    for (std::size_t want : {std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
      for (std::size_t block : {std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
        const std::vector<std::size_t> streamed = streamed_cuts(cuts, document, want, block);
        for (std::size_t cut : streamed) {
          ASSERT_TRUE(std::binary_search(all.begin(), all.end(), cut))
              << i << ": want " << want << ", block " << block << ", cut " << cut;
        }
        ASSERT_EQ(parts_ids(encoder, document, streamed, rule), whole);
      }
    }
  }
  EXPECT_GT(found, 1000u);  // the cuts are not all refused
}

INSTANTIATE_TEST_SUITE_P(Rules, DocumentCutsDifferential,
                         ::testing::Combine(::testing::Values(MarkerRule::kCaret,
                                                              MarkerRule::kEdge),
                                            ::testing::Bool()));

TEST(DocumentCutsTest, PrefersTheLastCutBelowTheWantedSize) {
  // One merge, (a, a): only a cut between two a's is unsafe.
  const LearnedEncoder encoder(trained_on(std::string(40, 'a'), 1, false));
  const DocumentCuts cuts(encoder, kMarkers, MarkerRule::kCaret);
  EXPECT_EQ(cuts.all("aa aa aa aa"), (std::vector<std::size_t>{2, 3, 5, 6, 8, 9}));
  EXPECT_EQ(cuts.find("aa aa aa aa", 7, nullptr, true).cut, 6u);
  // None in [want / 2, want]: the first one after it.
  EXPECT_EQ(cuts.find("aaaaaaaaaaaa b", 6, nullptr, true).cut, 12u);
  // Not final: nothing past the last sync point counts yet.
  const auto partial = cuts.find("aaaaaaaaaaaa", 6, nullptr, false);
  EXPECT_EQ(partial.cut, 0u);
  EXPECT_EQ(cuts.find("aaaaaaaaaaaa b", 6, &partial.resume, false).cut, 12u);
}

TEST(DocumentCutsTest, NoCutInsideAMarkerOrACluster) {
  const LearnedEncoder encoder(trained_on("x", 0, false));
  for (MarkerRule rule : {MarkerRule::kCaret, MarkerRule::kEdge}) {
    const DocumentCuts cuts(encoder, kMarkers, rule);
    EXPECT_EQ(cuts.all("a<|im_end|>b"), (std::vector<std::size_t>{1, 11}));
    EXPECT_EQ(cuts.all("ae\xCC\x81"
                       "b"),
              (std::vector<std::size_t>{1, 4}));
    // An ill-formed subpart is one U+FFFD, a cluster of its own.
    EXPECT_EQ(cuts.all("a\xE2\x82"
                       "b"),
              (std::vector<std::size_t>{1, 3}));
  }
}

}  // namespace
}  // namespace tavrel
