// A model cut to its first ids: the model as it was when that many ids
// existed, closed, and refused when it would lose "oov", a special token or
// a byte token.
#include "model/model_cut.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/model_file.h"
#include "model/special_tokens.h"
#include "test_util.h"

namespace tavrel {
namespace {

std::string canonical(const Record& record) { return serialize_model_canonical(record); }

// Grows a model the way training does: "oov", the added tokens, then per
// chunk some new clusters and some merges of older tokens. Keeps the
// model's bytes after each new id.
class GrowingModel {
 public:
  explicit GrowingModel(bool with_tokens) {
    record_.reserve_oov();
    if (with_tokens)
      add_tokens(record_, std::vector<std::string>{"<|endoftext|>", "<|pad|>"}, true);
    keep();
  }

  void add_chunk(std::mt19937& random, int clusters, int merges) {
    for (int i = 0; i < clusters; ++i) {
      std::string cluster;
      append_utf8(cluster, 0x61 + next_cluster_++);
      mergeable_.push_back(record_.add_grapheme(cluster));
      keep();
    }
    for (int i = 0; i < merges;) {
      const TokenPair pair{mergeable_[random() % mergeable_.size()],
                           mergeable_[random() % mergeable_.size()]};
      if (record_.merged_id(pair)) continue;
      mergeable_.push_back(record_.add_merge(pair));
      keep();
      ++i;
    }
  }

  const Record& record() const { return record_; }
  // The model's bytes when it held `size` tokens.
  const std::string& when(std::size_t size) const { return snapshots_.at(size); }

 private:
  void keep() { snapshots_[record_.token_count()] = canonical(record_); }

  Record record_;
  std::vector<TokenId> mergeable_;  // clusters and merges: never a special or byte token
  std::map<std::size_t, std::string> snapshots_;
  int next_cluster_ = 0;
};

TEST(ModelCutTest, CutIsTheModelWhenItHeldThatManyIds) {
  for (bool with_tokens : {false, true}) {
    GrowingModel model(with_tokens);
    std::mt19937 random(5);
    for (int chunk = 0; chunk < 4; ++chunk) model.add_chunk(random, 3 + chunk, 6);
    const Record& record = model.record();
    const std::size_t first = smallest_cut(record);
    EXPECT_EQ(first, with_tokens ? 1u + 2u + 256u : 1u);
    for (std::size_t size = first; size <= record.token_count(); ++size) {
      const Record cut = cut_model(record, size);
      EXPECT_EQ(canonical(cut), model.when(size)) << size;
      // The cut of a cut is the smaller cut.
      EXPECT_EQ(canonical(cut_model(cut, size)), canonical(cut)) << size;
      EXPECT_EQ(canonical(cut_model(cut, first)), model.when(first)) << size;
    }
    EXPECT_EQ(canonical(cut_model(record, kIdSpace + 1)), canonical(record));
    if (with_tokens) {
      const Record cut = cut_model(record, first);
      EXPECT_EQ(special_tokens(cut), special_tokens(record));
      EXPECT_TRUE(byte_token_ids(cut).has_value());
    }
  }
}

TEST(ModelCutTest, SmallerThanTheKeptTokensIsRefused) {
  struct Case {
    std::vector<std::string> special;
    bool byte_fallback;
    std::size_t smallest;
  };
  for (const Case& c : {Case{{}, false, 1}, Case{{"<|a|>"}, false, 2}, Case{{}, true, 257},
                        Case{{"<|a|>", "<|b|>"}, true, 259}}) {
    Record record;
    record.reserve_oov();
    add_tokens(record, c.special, c.byte_fallback);
    record.add_grapheme("x");
    EXPECT_EQ(smallest_cut(record), c.smallest);
    EXPECT_EQ(cut_model(record, c.smallest).token_count(), c.smallest);
    EXPECT_EQ(failure_of([&] { cut_model(record, c.smallest - 1); }),
              "a vocabulary of " + std::to_string(c.smallest - 1) +
                  " ids cannot hold the model's \"oov\" entry, special tokens and byte tokens, "
                  "which take the ids below " +
                  std::to_string(c.smallest) + ": give at least " + std::to_string(c.smallest));
  }
  // "oov" kept wherever it stands; a model without it still keeps id 0.
  Record moved;
  moved.insert_text("oov", 3);
  moved.insert_token(3, "");
  EXPECT_EQ(smallest_cut(moved), 4u);
  EXPECT_EQ(smallest_cut(Record()), 1u);
}

TEST(ModelCutTest, MergeOfLaterPartsIsDropped) {
  // Not made by training: merge 3 is built from the later id 4. The cut
  // below 4 keeps token 3's bytes but not the merge, so it stays closed.
  Record record;
  record.reserve_oov();
  record.add_grapheme("a");  // 1
  record.add_grapheme("b");  // 2
  record.insert_token(3, "ac");
  record.insert_merge({1, 4}, 3);
  record.insert_token(4, "c");
  record.insert_text("c", 4);
  const Record cut = cut_model(record, 4);
  EXPECT_TRUE(cut.merges().empty());
  EXPECT_EQ(cut.token_count(), 4u);
  EXPECT_FALSE(cut.id_of("c"));
}

}  // namespace
}  // namespace tavrel
