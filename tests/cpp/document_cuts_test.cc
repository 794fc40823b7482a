// The safe cuts of a document against the literal learned order: the ids
// of the parts a document is cut into at its safe cuts, each normalised and
// encoded alone, joined, are the ids of the whole.
#include "codec/document_cuts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "document_cuts_reference.h"

namespace tavrel {
namespace {

std::string random_document(std::mt19937& rng, std::size_t fragments) {
  std::vector<unsigned> picks(fragments);
  for (unsigned& pick : picks) pick = static_cast<unsigned>(rng());
  return document_of(picks);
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
  // Not final: a cluster that more bytes may go on waits for them.
  const auto partial = cuts.find("aaaaaaaaaaaa b", 6, nullptr, false);
  EXPECT_EQ(partial.cut, 0u);
  EXPECT_EQ(cuts.find("aaaaaaaaaaaa bb", 6, &partial.resume, false).cut, 12u);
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
