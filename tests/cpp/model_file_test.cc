// Model file: layout, round trips and every decoding error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/failure.h"
#include "model/model_file.h"

namespace tavrel {
namespace {

// Builds model-file bytes field by field.
class ModelBytes {
 public:
  // Appends `v` as eight bytes, lowest first, whatever the byte order of the machine: 3 becomes 03
  // followed by seven zero bytes.
  ModelBytes& u64(std::uint64_t v) {
    // Shifting by 8 * i brings byte i to the bottom, and the cast to char keeps only those low
    // eight bits.
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  ModelBytes& u16(std::uint16_t v) {
    bytes_.push_back(static_cast<char>(v & 0xFF));
    bytes_.push_back(static_cast<char>(v >> 8));
    return *this;
  }
  ModelBytes& raw(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  // A lookup entry puts its id before the length, so it takes 10 bytes plus the token's own bytes.
  ModelBytes& token(std::uint16_t id, std::string_view b) { return u16(id).u64(b.size()).raw(b); }
  ModelBytes& merge(std::uint16_t a, std::uint16_t b, std::uint16_t m) {
    return u16(a).u16(b).u16(m);
  }
  // A text entry puts its id last, after the length and the bytes, the reverse of a lookup entry;
  // swapping the two layouts would shift every field that follows.
  ModelBytes& text(std::string_view t, std::uint16_t id) { return u64(t.size()).raw(t).u16(id); }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// The worked example: aa learned from a.
std::string example_model() {
  // Three sections in fixed order, each led by its u64 entry count: lookup, merges, texts. A count
  // must be changed together with the entries below it.
  return ModelBytes()
      .u64(3)
      .token(0, "")
      .token(1, "a")
      .token(2, "aa")
      .u64(1)
      .merge(1, 1, 2)
      .u64(2)
      .text("oov", 0)
      .text("a", 1)
      .str();
}

class ModelFileTest : public ::testing::Test {
 protected:
  // Parses `bytes` and expects the decoding error `description`, of the
  // damaged-model kind.
  void expect_failure(const std::string& bytes, const std::string& description) {
    // Catches only Failure, so an exception of another type leaves the helper and is reported by
    // the test framework as a failure of the running test.
    try {
      parse_model(bytes);
      // FAIL returns from the enclosing function, which is why this helper has to return void.
      FAIL() << "parsed without error";
    } catch (const Failure& e) {
      EXPECT_EQ(e.message(), description);
      EXPECT_EQ(e.kind(), FailureKind::kDamagedModel);
    }
  }
  std::string truncate_at(std::string bytes, std::size_t n) { return bytes.substr(0, n); }
};

TEST_F(ModelFileTest, WorkedExampleRoundTrips) {
  Record record = parse_model(example_model());
  EXPECT_EQ(record.lookup().size(), 3u);
  EXPECT_EQ(*record.bytes_of(2), "aa");
  EXPECT_EQ(record.merged_id({1, 1}), std::optional<TokenId>(2));
  EXPECT_EQ(record.id_of("oov"), std::optional<TokenId>(0));
  std::string written = serialize_model(record);
  // Lookup is 8 + 10 + 11 + 12 = 41 bytes, merges 8 + 6 = 14, texts 8 + 13 + 11 = 32, together 87.
  EXPECT_EQ(written.size(), 87u);
  // The parsed maps are compared instead of the bytes, so the test does not depend on the order in
  // which entries are written.
  Record again = parse_model(written);
  EXPECT_EQ(again.lookup(), record.lookup());
  EXPECT_EQ(again.merges(), record.merges());
  EXPECT_EQ(again.unicode_lookup(), record.unicode_lookup());
}

// The 24 bytes are the three u64 section counts, all zero, with no entries after them.
TEST_F(ModelFileTest, EmptyModelIsTwentyFourZeroBytes) {
  Record record = parse_model(std::string(24, '\0'));
  EXPECT_TRUE(record.lookup().empty());
  EXPECT_EQ(serialize_model(record), std::string(24, '\0'));
}

TEST(ModelTokenCountTest, ReadsTheFirstFieldOnly) {
  Record record;
  for (TokenId id = 0; id < 300; ++id) record.insert_token(id, std::to_string(id));
  const std::string bytes = serialize_model(record);
  EXPECT_EQ(model_token_count(bytes), std::optional<std::uint64_t>(300));
  EXPECT_EQ(model_token_count(std::string_view(bytes).substr(0, kTokenCountBytes)),
            std::optional<std::uint64_t>(300));
  EXPECT_EQ(model_token_count(std::string_view(bytes).substr(0, kTokenCountBytes - 1)),
            std::nullopt);
  EXPECT_EQ(model_token_count(std::string(24, '\0')), std::optional<std::uint64_t>(0));
  EXPECT_EQ(model_token_count(std::string(8, '\xFF')), std::optional<std::uint64_t>(~0ull));
}

// Token bytes need not be UTF-8 and may be empty, a text key may be empty too, and whatever
// follows the last text entry is ignored.
TEST_F(ModelFileTest, TrailingBytesAndOddContentLoad) {
  std::string bytes = ModelBytes()
                          .u64(2)
                          .token(5, "\xFF")
                          .token(7, "")
                          .u64(0)
                          .u64(1)
                          .text("", 9)
                          .raw("trailing garbage")
                          .str();
  Record record = parse_model(bytes);
  EXPECT_EQ(*record.bytes_of(5), "\xFF");
  EXPECT_EQ(*record.bytes_of(7), "");
  EXPECT_EQ(record.id_of(""), std::optional<TokenId>(9));
}

// Each section holds one key twice, and parsing accepts it with the second value replacing the
// first. The merge results 3 and 4 have no lookup entry, which parsing accepts as well.
TEST_F(ModelFileTest, LaterDuplicateKeyWins) {
  std::string bytes = ModelBytes()
                          .u64(2)
                          .token(1, "x")
                          .token(1, "y")
                          .u64(2)
                          .merge(1, 1, 3)
                          .merge(1, 1, 4)
                          .u64(2)
                          .text("a", 1)
                          .text("a", 2)
                          .str();
  Record record = parse_model(bytes);
  EXPECT_EQ(record.lookup().size(), 1u);
  EXPECT_EQ(*record.bytes_of(1), "y");
  EXPECT_EQ(record.merged_id({1, 1}), std::optional<TokenId>(4));
  EXPECT_EQ(record.id_of("a"), std::optional<TokenId>(2));
}

TEST_F(ModelFileTest, EveryTruncationFailsWithEndOfData) {
  const std::string full = example_model();
  // Runs over each proper prefix, from the empty file to 86 of the 87 bytes, so the cut falls
  // inside every field and on every boundary between them.
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    try {
      parse_model(truncate_at(full, n));
      // ADD_FAILURE does not return, so one bad length does not hide the others.
      ADD_FAILURE() << "truncated file parsed";
    } catch (const Failure& e) {
      // Searches for the phrase because a cut inside a text entry can add a suffix to the message,
      // as the text cases in DecodingErrors show.
      EXPECT_NE(e.message().find("unexpected end of data"), std::string::npos);
    }
  }
}

// The all-ones counts and lengths must fail as plain end of data, so the parser cannot trust them
// for an allocation or let an offset wrap. A text cut short adds an empty quoted string to the
// message. For bad UTF-8, "a" is the one valid byte: FF can never start a sequence, giving error
// length 1, while E2 82 is an unfinished three-byte sequence, giving an absent length.
TEST_F(ModelFileTest, DecodingErrors) {
  const std::string kEnd = "model file decoding error: unexpected end of data";
  struct Case {
    const char* name;
    std::string bytes;
    std::string description;
  } cases[] = {
      {"count promises more entries",
       ModelBytes().u64(5).token(1, "a").token(2, "b").token(3, "c").token(4, "d").str(), kEnd},
      {"lookup length past the end", ModelBytes().u64(1).u16(1).u64(100).raw("abc").str(), kEnd},
      {"huge counts", ModelBytes().u64(~0ull).str(), kEnd},
      {"huge lookup length", ModelBytes().u64(1).u16(1).u64(~0ull).str(), kEnd},
      {"text length past the end", ModelBytes().u64(0).u64(0).u64(1).u64(50).raw("abc").str(),
       "model file decoding error: unexpected end of data: \"\""},
      {"huge text length", ModelBytes().u64(0).u64(0).u64(1).u64(~0ull).str(),
       "model file decoding error: unexpected end of data: \"\""},
      {"invalid byte", ModelBytes().u64(0).u64(0).u64(1).text("a\xFF", 1).str(),
       "model file decoding error: invalid UTF-8 text (valid up to 1, error length 1)"},
      {"text ends inside a sequence", ModelBytes().u64(0).u64(0).u64(1).text("a\xE2\x82", 1).str(),
       "model file decoding error: invalid UTF-8 text (valid up to 1, error length absent)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(c.bytes, c.description);
  }
}

// Runs each test inside its own empty directory, because saving writes to the relative name
// "tokenizer" in the current directory.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrel-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Has to be read before the next line changes the current directory, or TearDown could not go
    // back.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the directory first, so the process is not left standing in a deleted one when the
    // next test asks for its current path.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_;
};

TEST_F(SaveTest, SaveWritesTokenizerAndBanner) {
  Record record = parse_model(example_model());
  // `sink` is a named variable so that its descriptor stays usable while the Printer writes the
  // banner through it.
  File sink = open_truncate("stdout.txt");
  save_model(record, Printer{sink.fd()});
  EXPECT_EQ(read_to_end("stdout.txt"), kSavedBanner);
  EXPECT_EQ(kSavedBanner.size(), 114u);
  Record loaded = load_model("tokenizer");
  EXPECT_EQ(loaded.lookup(), record.lookup());
  // Only the model is left behind: no temporary file.
  std::size_t files = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir_)) {
    (void)entry;
    ++files;
  }
  // The two files are "tokenizer" and the "stdout.txt" that this test opened itself.
  EXPECT_EQ(files, 2u);
}

TEST_F(SaveTest, FailedSaveKeepsThePreviousModel) {
  Record record = parse_model(example_model());
  // The temporary File lives until the end of the full expression, so its descriptor outlasts the
  // save.
  save_model(record, Printer{open_append("/dev/null").fd()});
  const std::string before = read_to_end("tokenizer");
  // A directory where the temporary file would go makes the save fail: use a
  // tokenizer that is a directory instead.
  std::filesystem::remove("tokenizer");
  std::filesystem::create_directory("tokenizer");
  try {
    save_model(record, Printer{2});
    FAIL() << "saved over a directory";
  } catch (const Failure& f) {
    // rfind with position 0 tests for a prefix, which leaves the rest of the message free to vary.
    EXPECT_EQ(f.message().rfind("Should work: os error 21 (is a directory)", 0), 0u) << f.message();
  }
  std::filesystem::remove("tokenizer");
  // The temporary stream is flushed and closed at the end of this statement, so the old model is
  // back on disk before permissions change.
  std::ofstream("tokenizer") << before;
  // Without write permission on the directory, no entry can be created, renamed or removed in it,
  // though existing files can still be read.
  std::filesystem::permissions(
      dir_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // If the directory still counts as writable, as it does for root, the save would not fail.
  // Permissions are restored before GTEST_SKIP because the macro returns at once.
  if (::access(".", W_OK) == 0) {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    GTEST_SKIP() << "running with rights that ignore directory permissions";
  }
  EXPECT_THROW(save_model(record, Printer{2}), Failure);
  // TearDown needs write permission here to delete the contents.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  EXPECT_EQ(read_to_end("tokenizer"), before);
}

// The permission bits of `path`.
unsigned mode_of(const char* path) {
  struct stat st;
  EXPECT_EQ(::stat(path, &st), 0) << path;
  // The mask drops the file type bits that st_mode also carries.
  return st.st_mode & 07777;
}

TEST_F(SaveTest, SavingOverAFileKeepsItsPermissionBits) {
  Record record = parse_model(example_model());
  // 0444 gives nobody write permission, yet the save must still replace the content and leave the
  // mode at 0444.
  for (unsigned mode : {0600u, 0640u, 0604u, 0444u, 0755u}) {
    SCOPED_TRACE(mode);
    std::ofstream("tokenizer") << "an older model";
    // Sets the mode explicitly because the one given at creation depends on the umask, which chmod
    // ignores.
    ASSERT_EQ(::chmod("tokenizer", mode), 0);
    save_model(record, Printer{open_append("/dev/null").fd()});
    EXPECT_EQ(mode_of("tokenizer"), mode);
    EXPECT_EQ(read_to_end("tokenizer"), serialize_model(record));
  }
}

TEST_F(SaveTest, NewModelFileGetsTheDefaultMode) {
  Record record = parse_model(example_model());
  // The expected modes are 0644 for mask 022, 0600 for 077 and 0666 for 0.
  for (mode_t mask : {022u, 077u, 0u}) {
    SCOPED_TRACE(mask);
    // An existing file would keep its own mode, so each round must start without one.
    std::filesystem::remove("tokenizer");
    // The umask belongs to the whole process, so it is put back right after the save.
    mode_t old_mask = ::umask(mask);
    save_model(record, Printer{open_append("/dev/null").fd()});
    ::umask(old_mask);
    EXPECT_EQ(mode_of("tokenizer"), 0666u & ~mask);
  }
}

TEST_F(SaveTest, LoadOfMissingFileIsNotFound) {
  try {
    load_model("missing");
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.message(), "Should work: os error 2 (not found): No such file or directory");
    EXPECT_EQ(f.kind(), FailureKind::kSystemCall);
  }
  // A failed load must not create the file it looked for.
  EXPECT_FALSE(std::filesystem::exists("missing"));
}

}  // namespace
}  // namespace tavrel
