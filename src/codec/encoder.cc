#include "codec/encoder.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "base/failure.h"
#include "model/cluster_ids.h"
#include "pairs/pairs.h"

namespace tavrel {
namespace {

// The three diagnostic lines, written into one buffer sized for the longest
// of them and handed to the printer one line at a time. The lines of a long
// text run to megabytes, so every piece is copied straight into place.
class DiagnosticLines {
 public:
  DiagnosticLines(std::size_t id_count, std::size_t entry_count)
      : capacity_(std::max(kIdsHead.size() + id_count * kMaxIdText,
                           kCounterHead.size() + entry_count * kMaxEntryText) +
                  kMaxTail),
        buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

  // "bytes are => [1, 2, 3]\n"
  std::string_view ids_line(std::span<const TokenId> ids) {
    char* p = put(buffer_.get(), kIdsHead);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) p = put(p, ", ");
      p = put_number(p, ids[i]);
    }
    return done(put(p, "]\n"));
  }

  // "Counter are {(1, 2): 2, (2, 3): 1}\n", entries in first-occurrence order.
  std::string_view counter_line(const PairCounts& counts) {
    char* p = put(buffer_.get(), kCounterHead);
    bool first = true;
    for (const PairCount& entry : counts.entries()) {
      if (!first) p = put(p, ", ");
      first = false;
      p = put(put_pair(p, entry.pair), ": ");
      p = put_number(p, entry.count);
    }
    return done(put(p, "}\n"));
  }

  // "Max are (1, 2)\n"
  std::string_view max_line(TokenPair pair) {
    return done(put(put_pair(put(buffer_.get(), "Max are "), pair), "\n"));
  }

 private:
  static constexpr std::string_view kIdsHead = "bytes are => [";
  static constexpr std::string_view kCounterHead = "Counter are {";
  static constexpr std::size_t kMaxIdText = 5 + 2;  // "65535, "
  // "(65535, 65535): 4294967295, "
  static constexpr std::size_t kMaxEntryText = 1 + 5 + 2 + 5 + 3 + 10 + 2;
  // The closing bracket and line feed, or all of the "Max are" line.
  static constexpr std::size_t kMaxTail = 32;

  static char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  static char* put_number(char* p, std::uint32_t value) {
    return std::to_chars(p, p + 10, value).ptr;
  }
  static char* put_pair(char* p, TokenPair pair) {
    *p++ = '(';
    p = put(put_number(p, pair.first), ", ");
    p = put_number(p, pair.second);
    *p++ = ')';
    return p;
  }
  std::string_view done(const char* end) const {
    return {buffer_.get(), static_cast<std::size_t>(end - buffer_.get())};
  }

  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
};

// Prints the three diagnostic lines of `ids` (two or more) and returns the
// most frequent pair.
TokenPair print_diagnostics(std::span<const TokenId> ids, const Printer& out) {
  PairCounts counts = count_pairs(ids);
  DiagnosticLines lines(ids.size(), counts.entries().size());
  out.print(lines.ids_line(ids));
  out.print(lines.counter_line(counts));
  TokenPair pair = most_frequent_pair(counts).pair;
  out.print(lines.max_line(pair));
  return pair;
}

}  // namespace

std::vector<TokenId> base_ids(const Record& record, std::string_view text) {
  std::vector<TokenId> ids;
  std::optional<TokenId> oov;
  bool oov_looked_up = false;
  ClusterIds(record).append(text, ids, [&](std::string_view) {
    // Unknown cluster: the id of "oov", which must exist.
    if (!oov_looked_up) {
      oov = record.id_of("oov");
      oov_looked_up = true;
    }
    if (!oov) fail_absent(FailureKind::kMissingOov);
    return *oov;
  });
  return ids;
}

void CorpusBaseIds::append(std::string_view text, std::vector<TokenId>& ids) {
  if (bytes_ != nullptr) {
    clusters_.append_spelled(text, ids, [&](std::string_view cluster, TokenId*& to) {
      for (char c : cluster) *to++ = (*bytes_)[static_cast<unsigned char>(c)];
    });
    return;
  }
  clusters_.append(text, ids, [&](std::string_view) {
    // Unknown cluster: the id of "oov", kept by the tables from here on.
    if (auto oov = record_.id_of("oov")) return *oov;
    throw Failure(std::string(kMissingOovText), FailureKind::kMissingOov);
  });
}

std::vector<TokenId> base_ids_or_missing_oov(const Record& record, std::string_view text) {
  return CorpusBaseIds(record, nullptr)(text);
}

namespace {

// Merges while the most frequent pair is a learned merge; the first one that
// is not ends the encoding, whatever other pairs could still merge.
std::vector<TokenId> merge_while_learned(const Record& record, PairEngine& engine, TokenPair pair) {
  for (auto merged = record.merged_id(pair); merged; merged = record.merged_id(pair)) {
    engine.merge(pair, *merged);
    auto next = engine.most_frequent();
    if (!next) break;
    pair = next->pair;
  }
  return engine.ids();
}

}  // namespace

std::vector<TokenId> encode(const Record& record, std::string_view text, const Printer& out,
                            EngineKind engine_kind) {
  std::vector<TokenId> ids = base_ids(record, text);
  if (out.discards_output()) return encode_ids(record, std::move(ids), engine_kind);
  if (ids.size() < 2) return ids;
  TokenPair pair = print_diagnostics(ids, out);
  if (!record.merged_id(pair)) return ids;
  auto engine = make_engine(engine_kind, std::move(ids));
  return merge_while_learned(record, *engine, pair);
}

std::vector<TokenId> encode_ids(const Record& record, std::vector<TokenId> ids,
                                EngineKind engine_kind) {
  if (ids.size() < 2) return ids;
  // The engine's own count gives the first choice; the ids are returned as
  // they are when that is not a merge.
  auto engine = make_engine(engine_kind, ids);
  TokenPair pair = engine->most_frequent()->pair;
  if (!record.merged_id(pair)) return ids;
  ids = {};  // the engine holds the sequence from here on
  return merge_while_learned(record, *engine, pair);
}

}  // namespace tavrel
