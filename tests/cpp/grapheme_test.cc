#include "text/grapheme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"
#include "text/utf8.h"

#ifdef TAVREL_HAVE_UTF8PROC
#include <utf8proc.h>
#endif

namespace tavrel {
namespace {

// The code points of a well-formed text, with their byte offsets.
struct CodePoint {
  char32_t value;
  std::size_t offset;
};

// Trusts its input: the lead byte alone decides how many bytes are read, with no bounds or
// validity check, so callers must pass whole, well-formed sequences.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> cps;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    std::size_t length = byte(i) < 0x80 ? 1 : byte(i) < 0xE0 ? 2 : byte(i) < 0xF0 ? 3 : 4;
    // The shifted mask strips the length bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4
    // bytes. E2 80 8D gives 2, then 0x80, then 0x200D.
    char32_t cp = length == 1 ? byte(i) : byte(i) & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    cps.push_back({cp, i});
    i += length;
  }
  return cps;
}

// The cluster ends found by for_each_grapheme; checks on the way that the
// clusters are non-empty and follow each other without gap.
std::vector<std::size_t> cluster_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  std::size_t pos = 0;
  for_each_grapheme(text, [&](std::string_view cluster) {
    EXPECT_FALSE(cluster.empty());
    // Compares addresses, not contents: each view must point into the text itself, exactly where
    // the previous one stopped.
    EXPECT_EQ(cluster.data(), text.data() + pos);
    pos += cluster.size();
    ends.push_back(pos);
  });
  EXPECT_EQ(pos, text.size());
  return ends;
}

// Prints the code points within 40 bytes of an offset in hex, with a bar before the one that
// starts there. At the end of the text no code point starts, so no bar appears.
std::string describe(std::string_view text, std::size_t around) {
  std::ostringstream out;
  out << std::hex << std::uppercase;
  for (const CodePoint& cp : code_points(text)) {
    // The 40 is added on the left because the offsets are unsigned: around - 40 would wrap near
    // the start of the text.
    if (cp.offset + 40 < around || cp.offset > around + 40) continue;
    out << (cp.offset == around ? " | " : " ") << static_cast<std::uint32_t>(cp.value);
  }
  return out.str();
}

// Compares two lists of cluster ends and names the first difference.
void expect_same_ends(std::string_view text, const std::vector<std::size_t>& ours,
                      const std::vector<std::size_t>& expected) {
  // Length of the common prefix of both lists.
  std::size_t k = 0;
  while (k < ours.size() && k < expected.size() && ours[k] == expected[k]) ++k;
  if (k == ours.size() && k == expected.size()) return;
  // Not both lists are used up here, so one of them has an element k. This value stands when the
  // other has run out.
  std::size_t at = k < ours.size() ? ours[k] : expected[k];
  // With both present the smaller end is the first difference: ours {1, 3} against {1, 2, 3} gives
  // k = 1 and byte 2, where ours does not end a cluster.
  if (k < ours.size() && k < expected.size()) at = std::min(ours[k], expected[k]);
  ADD_FAILURE() << "first difference at byte " << at
                << " (ours ends a cluster there: " << (k < ours.size() && ours[k] == at)
                << ")\n  code points:" << describe(text, at);
}

struct Case {
  const char* name;
  // The expected split; joined together, these strings are also the input.
  std::vector<std::string> clusters;
};

const Case kCases[] = {
    {"ascii", {"a", "b", " ", "."}},
    {"crlf", {"a", "\r\n", "\n", "\r", "b"}},
    {"lf cr", {"\n", "\r", "\r\n"}},
    {"combining after ascii", {utf8({'e', 0x301, 0x302}), "x"}},
    {"combining after cr", {"\r", utf8({0x301}), "a"}},
    {"hangul",
     {utf8({0xAC00, 0x11A8}), utf8({0x1100, 0x1100, 0x1161, 0x11A8, 0x11A8}), utf8({0x1100})}},
    {"prepend joins the next", {utf8({0x600, 'a'}), "b"}},
    {"spacing mark", {utf8({0x915, 0x93E}), utf8({0x915})}},
    // No conjunct rule: virama is Extend, the next consonant starts a cluster.
    {"devanagari ksha", {utf8({0x915, 0x94D}), utf8({0x937})}},
    {"family emoji", {utf8({0x1F468, 0x1F3FD, 0x200D, 0x1F469, 0x200D, 0x1F467, 0xFE0F}), "!"}},
    {"zwj before a letter", {utf8({0x1F469, 0x200D}), "a"}},
    {"zwj without emoji before", {utf8({'a', 0x200D}), utf8({0x1F469})}},
    {"extend between emoji and zwj", {utf8({0x2764, 0xFE0F, 0x0308, 0x200D, 0x1F525})}},
    {"spacing mark breaks the emoji sequence", {utf8({0x1F469, 0x903, 0x200D}), utf8({0x1F469})}},
    {"flags counted from the start of the run",
     {utf8({0x1F1E9, 0x1F1EA}), utf8({0x1F1EB, 0x1F1F7}), utf8({0x1F1EE, 0x301})}},
    {"lone ri then ascii", {utf8({0x1F1E6}), "a"}},
    {"cjk", {utf8({0x4E2D}), utf8({0x6587}), "a"}},
};

TEST(GraphemeTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& cluster : c.clusters) text += cluster;
    std::vector<std::string> found;
    for_each_grapheme(text, [&](std::string_view cluster) { found.emplace_back(cluster); });
    EXPECT_EQ(found, c.clusters);
  }
}

TEST(GraphemeTest, ConformanceFile) {
  std::ifstream file(TAVREL_TEST_DATA "/GraphemeBreakTest.txt");
  ASSERT_TRUE(file) << "cannot open GraphemeBreakTest.txt";
  std::string line;
  int line_number = 0;
  while (std::getline(file, line)) {
    ++line_number;
    // Without a '#', find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // "÷ 0020 × 0308 ÷": hexadecimal code points between break marks.
    std::string text;
    std::vector<std::size_t> expected;
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      if (field == "\xC3\xB7") {  // ÷
        // The leading mark comes before any text and is no cluster end; each later one ends a
        // cluster at the bytes so far. In the example above, 0020 takes one byte and 0308 two, so
        // expected is {3}.
        if (!text.empty()) expected.push_back(text.size());
      } else if (field != "\xC3\x97") {  // ×
        append_utf8(text, static_cast<char32_t>(std::stoul(field, nullptr, 16)));
      }
    }
    SCOPED_TRACE("line " + std::to_string(line_number) + ":" + line);
    EXPECT_EQ(cluster_ends(text), expected);
  }
}

// Random texts from code points that exercise every rule.
std::string random_text(std::mt19937& rng, bool (*assigned)(char32_t)) {
  struct Range {
    // Both ends are included, so a single code point has first equal to last.
    char32_t first, last;
  };
  // A range is picked first and a code point within it second, so small ranges come up as often as
  // the whole code space in the last entry. Overlaps add weight: 0x200D has its own entry and lies
  // in 0x200B to 0x200F too.
  static const Range kRanges[] = {
      {'a', 'z'},         {' ', ' '},         {'\r', '\r'},       {'\n', '\n'},
      {0x00, 0x1F},       {0x7F, 0x9F},       {0x300, 0x36F},     {0x483, 0x489},
      {0x600, 0x605},     {0x900, 0x97F},     {0xD00, 0xD7F},     {0x1100, 0x11FF},
      {0xA960, 0xA97C},   {0xD7B0, 0xD7FB},   {0xAC00, 0xD7A3},   {0x200B, 0x200F},
      {0x200D, 0x200D},   {0xFE00, 0xFE0F},   {0x2600, 0x27BF},   {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x1F3FB, 0x1F3FF}, {0x1F1E6, 0x1F1FF}, {0xE0020, 0xE007F},
      {0x4E00, 0x4E20},   {0x110BD, 0x110BD}, {0x11A84, 0x11A99}, {0x0, 0x10FFFF},
  };
  std::size_t length = std::uniform_int_distribution<std::size_t>(1, 30)(rng);
  std::string text;
  // Only accepted code points advance k, so rejected draws do not shorten the text.
  for (std::size_t k = 0; k < length;) {
    const Range& range = kRanges[rng() % std::size(kRanges)];
    char32_t cp = std::uniform_int_distribution<char32_t>(range.first, range.last)(rng);
    // Surrogates, which only the last range can yield, have no well-formed UTF-8 encoding.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // A null filter accepts unassigned code points too.
    if (assigned && !assigned(cp)) continue;
    append_utf8(text, cp);
    ++k;
  }
  return text;
}

TEST(GraphemeTest, RandomTextSplitsIntoClusters) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text = random_text(rng, nullptr);
    cluster_ends(text);  // checks non-empty, contiguous clusters
    if (HasFailure()) return;
  }
}

// The ends of a walk by next_grapheme_end alone, one cluster at a time.
std::vector<std::size_t> one_at_a_time(std::string_view text) {
  std::vector<std::size_t> ends;
  for (std::size_t pos = 0; pos < text.size();) ends.push_back(pos = next_grapheme_end(text, pos));
  return ends;
}

// for_each_grapheme takes ASCII eight bytes at a time and scans runs of
// other clusters in batches: texts of long ASCII stretches, CRs at every
// offset of a word, and runs of clusters longer than a batch, around every
// rule, must split as the plain walk splits them.
TEST(GraphemeTest, FastPathsAgreeWithOneAtATime) {
  const std::vector<std::string> pieces = {"abcdefg",
                                           "abcdefgh",
                                           "abcdefghi",
                                           "x",
                                           " ",
                                           "\r",
                                           "\n",
                                           "\r\n",
                                           "\r\r\n\n",
                                           utf8({'e', 0x301}),
                                           utf8({0x301}),
                                           utf8({0x4E2D, 0x6587, 0x5B57}),
                                           utf8({0x43F, 0x440, 0x438}),
                                           utf8({0x1F1E9, 0x1F1EA, 0x1F1EB}),
                                           utf8({0x1F468, 0x200D, 0x1F469}),
                                           utf8({0x915, 0x93E}),
                                           utf8({0x1100, 0x1161, 0x11A8}),
                                           utf8({0x600}),
                                           utf8({0x200D}),
                                           std::string(1, '\0')};
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 120)(rng);
    for (std::size_t k = 0; k < count; ++k) {
      const std::string& piece = pieces[rng() % pieces.size()];
      // A piece most often once, sometimes in a run longer than a batch.
      const std::size_t times = rng() % 8 == 0 ? 40 : 1;
      for (std::size_t t = 0; t < times; ++t) text += piece;
    }
    expect_same_ends(text, cluster_ends(text), one_at_a_time(text));
    if (HasFailure()) return;
  }
}

#ifdef TAVREL_HAVE_UTF8PROC

bool utf8proc_assigned(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) != UTF8PROC_CATEGORY_CN;
}

// Turns utf8proc's answers about neighbouring code points into cluster ends: a break before code
// point k ends a cluster at its offset. For e, 0x301, x the offsets are 0, 1, 3 and the result is
// {3, 4}.
std::vector<std::size_t> utf8proc_cluster_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  std::vector<CodePoint> cps = code_points(text);
  // Carried from pair to pair and started afresh for each text: flags and emoji joined by ZWJ
  // depend on more than the two code points at hand.
  utf8proc_int32_t state = 0;
  for (std::size_t k = 1; k < cps.size(); ++k) {
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(cps[k - 1].value),
                                         static_cast<utf8proc_int32_t>(cps[k].value), &state)) {
      ends.push_back(cps[k].offset);
    }
  }
  // The end of the text has no following pair to report it. An empty text has no clusters, hence
  // an empty list.
  if (!text.empty()) ends.push_back(text.size());
  return ends;
}

class GraphemeVsUtf8procTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view makes this a comparison of contents rather than of pointers. Other Unicode versions
    // may break differently, so the tests are skipped for them.
    if (std::string_view(utf8proc_unicode_version()) != "15.0.0") {
      GTEST_SKIP() << "utf8proc implements Unicode " << utf8proc_unicode_version();
    }
  }
};

TEST_F(GraphemeVsUtf8procTest, RandomTextOfAssignedCodePoints) {
  std::mt19937 rng(11);
  for (int round = 0; round < 50000; ++round) {
    std::string text = random_text(rng, utf8proc_assigned);
    expect_same_ends(text, cluster_ends(text), utf8proc_cluster_ends(text));
    if (HasFailure()) return;
  }
}

TEST_F(GraphemeVsUtf8procTest, CorpusText) {
  const std::filesystem::path corpus = corpus_dir();
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // With the error code, a directory that cannot be opened gives an empty iteration instead of an
  // exception, and the test is then skipped below.
  for (const auto& entry : std::filesystem::directory_iterator(corpus, error)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  if (files.empty()) GTEST_SKIP() << "no text in " << corpus;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    // Binary mode keeps line endings as stored, which matters because CR LF is one cluster.
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Decoded first because code_points needs well-formed text, which a corpus file need not be.
    std::string text = decode_utf8_lossy(bytes);
    expect_same_ends(text, cluster_ends(text), utf8proc_cluster_ends(text));
  }
}

#endif  // TAVREL_HAVE_UTF8PROC

}  // namespace
}  // namespace tavrel
