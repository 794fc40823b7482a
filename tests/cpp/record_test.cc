// Model record: the id rule and its guards.
#include <gtest/gtest.h>

#include "base/failure.h"
#include "test_util.h"
#include "model/model_file.h"
#include "model/record.h"

namespace tavrel {
namespace {

// The next id is the number of lookup entries. The "oov" entry takes id 0 with empty bytes, so "t"
// gets 1. A merge joins the bytes of its parts in order, so {4, 3} gives "th" + "e".
TEST(RecordTest, IdsFollowTheEntryCount) {
  Record record;
  record.reserve_oov();
  EXPECT_EQ(record.add_grapheme("t"), 1);
  EXPECT_EQ(record.add_grapheme("h"), 2);
  EXPECT_EQ(record.add_grapheme("e"), 3);
  EXPECT_EQ(record.add_merge({1, 2}), 4);
  EXPECT_EQ(*record.bytes_of(4), "th");
  EXPECT_EQ(record.add_merge({4, 3}), 5);
  EXPECT_EQ(*record.bytes_of(5), "the");
  EXPECT_EQ(record.id_of("oov"), std::optional<TokenId>(0));
  EXPECT_EQ(*record.bytes_of(0), "");
}

TEST(RecordTest, ReserveOovOverwrites) {
  Record record;
  record.insert_text("oov", 7);
  record.insert_token(0, "zz");
  record.reserve_oov();
  EXPECT_EQ(record.id_of("oov"), std::optional<TokenId>(0));
  EXPECT_EQ(*record.bytes_of(0), "");
  // Id 0 was replaced in place, so the entry count, and with it the next id, did not grow.
  EXPECT_EQ(record.lookup().size(), 1u);
}

// The unknown id 9 is tried in both positions, and neither call may leave a merge or a token
// behind. The two entries at the end are "oov" and "a".
TEST(RecordTest, MergeOfUnknownPartChangesNothing) {
  Record record;
  record.reserve_oov();
  record.add_grapheme("a");
  EXPECT_EQ(failure_of([&] { record.add_merge({1, 9}); }), "This should not happen");
  EXPECT_EQ(failure_of([&] { record.add_merge({9, 1}); }), "This should not happen");
  EXPECT_EQ(kind_of([&] { record.add_merge({9, 1}); }), FailureKind::kCheck);
  EXPECT_TRUE(record.merges().empty());
  EXPECT_EQ(record.lookup().size(), 2u);
}

TEST(RecordTest, IdInUseIsRefused) {
  // ids 0 and 2: the next id would be 2, which is taken.
  Record record;
  record.insert_token(0, "");
  record.insert_token(2, "b");
  std::string message = failure_of([&] { record.add_grapheme("c"); });
  EXPECT_NE(message.find("already in use"), std::string::npos) << message;
  // Repeating the call gives the same failure because the first one left the record unchanged.
  EXPECT_EQ(kind_of([&] { record.add_grapheme("c"); }), FailureKind::kRefused);
  EXPECT_EQ(*record.bytes_of(2), "b");
  EXPECT_FALSE(record.id_of("c"));
  // Both parts exist here, so the merge gets past the unknown-part check and fails on the taken id
  // 2.
  message = failure_of([&] { record.add_merge({0, 2}); });
  EXPECT_NE(message.find("already in use"), std::string::npos);
  EXPECT_TRUE(record.merges().empty());
}

TEST(RecordTest, FullIdSpaceIsRefused) {
  Record record;
  for (std::size_t id = 0; id < kIdSpace; ++id) record.insert_token(static_cast<TokenId>(id), "x");
  std::string message = failure_of([&] { record.add_grapheme("new"); });
  EXPECT_NE(message.find("full"), std::string::npos) << message;
  EXPECT_EQ(kind_of([&] { record.add_grapheme("new"); }), FailureKind::kIdSpaceFull);
  EXPECT_EQ(record.lookup().size(), kIdSpace);
  EXPECT_FALSE(record.id_of("new"));
}

}  // namespace
}  // namespace tavrel
