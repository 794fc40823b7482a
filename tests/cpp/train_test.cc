// Training and encoding end to end through the core, run with both engines:
// pinned outputs for small texts, and the fast engine against the reference
// on random and real text (every printed line, the log and the model).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/failure.h"
#include "codec/encoder.h"
#include "model/model_file.h"
#include "test_util.h"
#include "train/learn.h"
#include "train/train.h"
#include "train/training_log.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  std::string out;    // everything printed
  std::string log;    // logs_file
  std::string rows;   // log.txt
  std::string model;  // "tokenizer", re-serialized in a canonical order
  std::string error;  // failure message, if any
};

// The model file's entries sorted, so that two models compare as sets.
std::string canonical(const Record& r) {
  std::vector<std::string> lines;
  for (auto& [id, b] : r.lookup()) lines.push_back("L" + std::to_string(id) + "=" + b);
  for (auto& [p, id] : r.merges()) lines.push_back("M" + format_pair(p) + "=" + std::to_string(id));
  for (auto& [t, id] : r.unicode_lookup()) lines.push_back("U" + t + "=" + std::to_string(id));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

std::string slurp(const fs::path& p) {
  return fs::exists(p) ? read_to_end(p.string()) : std::string("<missing>");
}

// Makes `dir` the working directory while it lives.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Runs train calls on one record in its own scratch directory.
class Trainer {
 public:
  explicit Trainer(EngineKind engine) : engine_(engine) {
    dir_ = fs::temp_directory_path() /
           ("tavrel-train-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Trainer() { fs::remove_all(dir_); }

  Outcome train(const std::string& text, bool print_logs) {
    InDirectory here(dir_);
    std::ofstream("input.txt", std::ios::binary) << text;
    Outcome o;
    {
      File sink = open_truncate("stdout.txt");
      try {
        tavrel::train(record_, "input.txt", print_logs, "train.log", Printer{sink.fd()}, engine_,
                      progress_);
      } catch (const Failure& f) {
        o.error = f.message();
      }
    }
    o.out = slurp("stdout.txt");
    o.log = slurp("train.log");
    o.rows = slurp("log.txt");
    o.model = fs::exists("tokenizer") ? canonical(load_model("tokenizer")) : "<missing>";
    return o;
  }

  // learn_chunk on `ids` as a later chunk of a call: the reuse stage runs.
  Outcome learn_later_chunk(std::vector<TokenId> ids) {
    InDirectory here(dir_);
    Outcome o;
    {
      File sink = open_truncate("stdout.txt");
      Printer out{sink.fd()};
      TrainingLog log(open_truncate("train.log"));
      LearnContext context{record_, log, out, true, engine_, progress_};
      try {
        learn_chunk(std::move(ids), 1, context);
      } catch (const Failure& f) {
        o.error = f.message();
      }
    }
    o.out = slurp("stdout.txt");
    o.log = slurp("train.log");
    o.model = canonical(load_model("tokenizer"));
    return o;
  }

  Record& record() { return record_; }
  // Told the steps of every later call.
  void follow(TrainingProgress* progress) { progress_ = progress; }

 private:
  TrainingProgress* progress_ = nullptr;
  static inline int counter_ = 0;
  EngineKind engine_;
  Record record_;
  fs::path dir_;
};

const std::string kBanner(kSavedBanner);
const std::string kSeparator = "\n" + std::string(83, '-') + "\n";

class TrainBothEngines : public ::testing::TestWithParam<EngineKind> {};

TEST_P(TrainBothEngines, ElevenA) {
  Trainer t(GetParam());
  Outcome o = t.train(std::string(11, 'a'), false);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out,
            "Just Started\nFinish converting new read chunk to tokens\n"
            "Token 2 | Merge (1, 1) | 10 Times | Loop 0\n" +
                kBanner);
  EXPECT_EQ(o.log, kSeparator);
  EXPECT_EQ(o.rows, "<missing>");
  EXPECT_EQ(o.model, "L0=\nL1=a\nL2=aa\nM(1, 1)=2\nUa=1\nUoov=0\n");
}

TEST_P(TrainBothEngines, SecondCallReusesNothingInItsFirstChunk) {
  Trainer t(GetParam());
  t.train("abababababababababab", true);
  Outcome o = t.train("abababababababababab", true);
  EXPECT_EQ(o.out,
            "Just Started\nFinish converting new read chunk to tokens\n"
            "No News Loop count is 3\n" +
                kBanner);
  EXPECT_EQ(o.log, "Started \n ");
  EXPECT_EQ(o.rows, "Token 3 | Merge (1, 2) | 10 Times | Loop 0\n" + kSeparator + kSeparator);
}

TEST_P(TrainBothEngines, SingleClusterChunkSaves) {
  Trainer t(GetParam());
  Outcome o = t.train("\r\n", false);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "Just Started\nFinish converting new read chunk to tokens\n" + kBanner);
  EXPECT_EQ(o.model, "L0=\nL1=\r\n\nU\r\n=1\nUoov=0\n");
}

// The printed lines written again from the steps told as data: equal to
// what training printed, when each step is told exactly once and in order.
class LinesOfProgress : public TrainingProgress {
 public:
  explicit LinesOfProgress(const Record& record) : record_(record) {}
  void reuse_hit(TokenPair pair) override { lines += hit_line(pair); }
  void reuse_miss(int misses) override { lines += miss_line(misses); }
  void chunk_converted() override { lines += kChunkConverted; }
  void known_merge(TokenId merged) override { lines += known_merge_line(merged); }
  void merge_learned(TokenId merged, TokenPair pair, std::uint32_t count,
                     std::uint32_t pass) override {
    lines += merge_row(merged, pair, count, pass);
  }
  void chunk_saved(std::size_t tokens) override {
    EXPECT_EQ(tokens, record_.token_count());
    lines += kSavedBanner;
    saved.push_back(tokens);
  }
  std::string lines;
  std::vector<std::size_t> saved;

 private:
  const Record& record_;
};

TEST_P(TrainBothEngines, ProgressTellsEveryPrintedStep) {
  Trainer t(GetParam());
  LinesOfProgress progress(t.record());
  t.follow(&progress);
  const Outcome first = t.train("abcabcabcabcabcabcabcabcabcabcabcabcab", false);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(std::string(kJustStarted) + progress.lines, first.out);
  EXPECT_EQ(progress.saved, (std::vector<std::size_t>{t.record().token_count()}));
  // A later chunk of a call: the reuse stage's hits and misses are told too.
  progress.lines.clear();
  std::vector<TokenId> ids;
  for (int i = 0; i < 30; ++i) ids.insert(ids.end(), {1, 2, 3, 2});
  const Outcome later = t.learn_later_chunk(ids);
  ASSERT_EQ(later.error, "");
  EXPECT_NE(later.out.find(std::string(kHitPrefix)), std::string::npos) << later.out;
  EXPECT_NE(later.out.find(std::string(kMissPrefix)), std::string::npos) << later.out;
  EXPECT_EQ(progress.lines, later.out);
}

INSTANTIATE_TEST_SUITE_P(Engines, TrainBothEngines,
                         ::testing::Values(EngineKind::kFast, EngineKind::kReference),
                         [](const auto& info) {
                           return info.param == EngineKind::kFast ? "Fast" : "Reference";
                         });

void expect_same(const Outcome& fast, const Outcome& ref) {
  EXPECT_EQ(fast.error, ref.error);
  EXPECT_EQ(fast.out, ref.out);
  EXPECT_EQ(fast.log, ref.log);
  EXPECT_EQ(fast.rows, ref.rows);
  EXPECT_EQ(fast.model, ref.model);
}

// Random texts over tiny alphabets: ties, runs and overlaps everywhere.
TEST(TrainDifferential, RandomSmallAlphabets) {
  for (int seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    const std::string alphabet = std::string("abcde").substr(0, 2 + seed % 4);
    std::string text;
    int length = 50 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    SCOPED_TRACE(seed);
    Trainer fast(EngineKind::kFast), ref(EngineKind::kReference);
    expect_same(fast.train(text, seed % 2), ref.train(text, seed % 2));
    // A second call on the same record: known merges ("No News").
    std::string again = text.substr(0, text.size() / 2);
    expect_same(fast.train(again, true), ref.train(again, true));
  }
}

// The reuse stage: hits, misses, the tried list, running out of untried
// pairs, merges into ids that already occur.
TEST(TrainDifferential, ReuseStage) {
  for (int seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    const std::string alphabet = std::string("abcde").substr(0, 2 + seed % 4);
    std::string text;
    for (int i = 0, n = 200 + static_cast<int>(rng() % 1500); i < n; ++i) {
      text += alphabet[rng() % alphabet.size()];
    }
    Trainer fast(EngineKind::kFast), ref(EngineKind::kReference);
    fast.train(text, false);
    ref.train(text, false);
    // A later chunk over the same ids, shorter and reshuffled.
    std::vector<TokenId> ids;
    for (int i = 0, n = static_cast<int>(rng() % 400); i < n; ++i) {
      ids.push_back(static_cast<TokenId>(1 + rng() % alphabet.size()));
    }
    SCOPED_TRACE(seed);
    expect_same(fast.learn_later_chunk(ids), ref.learn_later_chunk(ids));
  }
}

// Merges whose result is an id that already occurs: (a, b) -> a, (a, a) -> a.
TEST(TrainDifferential, OddLoadedMerges) {
  for (int seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    auto build = [&](Record& r) {
      r.insert_token(0, "");
      for (TokenId id = 1; id <= 4; ++id) r.insert_token(id, std::string(1, char('a' + id - 1)));
      std::mt19937 table_rng(seed);
      for (int k = 0; k < 6; ++k) {
        TokenPair p{static_cast<TokenId>(1 + table_rng() % 4),
                    static_cast<TokenId>(1 + table_rng() % 4)};
        r.insert_merge(p, static_cast<TokenId>(1 + table_rng() % 4));
      }
    };
    Trainer fast(EngineKind::kFast), ref(EngineKind::kReference);
    build(fast.record());
    build(ref.record());
    std::vector<TokenId> ids;
    for (int i = 0, n = static_cast<int>(rng() % 300); i < n; ++i) {
      ids.push_back(static_cast<TokenId>(1 + rng() % 4));
    }
    SCOPED_TRACE(seed);
    expect_same(fast.learn_later_chunk(ids), ref.learn_later_chunk(ids));
    std::string text;
    for (TokenId id : ids) text += char('a' + id - 1);
    for (TokenId id = 1; id <= 4; ++id) {
      fast.record().insert_text(std::string(1, char('a' + id - 1)), id);
      ref.record().insert_text(std::string(1, char('a' + id - 1)), id);
    }
    File null = open_append("/dev/null");
    Printer quiet{null.fd()};
    EXPECT_EQ(encode(fast.record(), text, quiet, EngineKind::kFast),
              encode(ref.record(), text, quiet, EngineKind::kReference));
  }
}

std::string corpus_sample(const std::string& name, std::size_t bytes) {
  fs::path p = corpus_dir() / name;
  if (!fs::exists(p)) return {};
  std::string all = read_to_end(p.string());
  return all.substr(0, bytes);
}

TEST(TrainDifferential, RealText) {
  bool any = false;
  for (const char* name : {"english.txt", "multilingual.txt", "chat.txt", "emoji.txt"}) {
    std::string text = corpus_sample(name, 200'000);
    if (text.empty()) continue;
    any = true;
    SCOPED_TRACE(name);
    Trainer fast(EngineKind::kFast), ref(EngineKind::kReference);
    expect_same(fast.train(text, true), ref.train(text, true));
    // Encoding with the trained model, on a later part of the text.
    std::string sample = corpus_sample(name, 260'000).substr(200'000);
    File null = open_append("/dev/null");
    Printer quiet{null.fd()};
    EXPECT_EQ(encode(fast.record(), sample, quiet, EngineKind::kFast),
              encode(ref.record(), sample, quiet, EngineKind::kReference));
  }
  if (!any) GTEST_SKIP() << "corpus not present";
}

}  // namespace
}  // namespace tavrel
