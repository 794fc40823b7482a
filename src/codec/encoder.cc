#include "codec/encoder.h"

#include <array>
#include <optional>

#include "base/failure.h"
#include "base/text.h"
#include "text/grapheme.h"
#include "pairs/pairs.h"

namespace tavrel {
namespace {

// "bytes are => [1, 2, 3]\n"
std::string ids_line(const std::vector<TokenId>& ids) {
  std::string line = "bytes are => [";
  line.reserve(line.size() + ids.size() * 7 + 2);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) line += ", ";
    append_uint(line, ids[i]);
  }
  line += "]\n";
  return line;
}

// "Counter are {(1, 2): 2, (2, 3): 1}\n", entries in first-occurrence order.
std::string counter_line(const PairCounts& counts) {
  std::string line = "Counter are {";
  bool first = true;
  for (const PairCount& entry : counts.entries()) {
    if (!first) line += ", ";
    first = false;
    line += format_pair(entry.pair);
    line += ": ";
    append_uint(line, entry.count);
  }
  line += "}\n";
  return line;
}

}  // namespace

std::vector<TokenId> base_ids(const Record& record, std::string_view text) {
  std::vector<TokenId> ids;
  ids.reserve(text.size());
  std::optional<TokenId> oov;
  bool oov_looked_up = false;
  // Ids of single-byte clusters: -1 not looked up yet, -2 unknown.
  std::array<int, 128> ascii;
  ascii.fill(-1);
  for_each_grapheme(text, [&](std::string_view cluster) {
    if (cluster.size() == 1) {
      int& cached = ascii[static_cast<unsigned char>(cluster[0])];
      if (cached == -1) {
        auto id = record.id_of(cluster);
        cached = id ? *id : -2;
      }
      if (cached >= 0) {
        ids.push_back(static_cast<TokenId>(cached));
        return;
      }
    } else if (auto id = record.id_of(cluster)) {
      ids.push_back(*id);
      return;
    }
    // Unknown cluster: the id of "oov", which must exist.
    if (!oov_looked_up) {
      oov = record.id_of("oov");
      oov_looked_up = true;
    }
    if (!oov) fail_absent();
    ids.push_back(*oov);
  });
  return ids;
}

std::vector<TokenId> encode(const Record& record, std::string_view text, const Printer& out,
                            EngineKind engine_kind) {
  std::vector<TokenId> ids = base_ids(record, text);
  if (ids.size() < 2) return ids;

  out.print(ids_line(ids));
  PairCounts counts = count_pairs(ids);
  out.print(counter_line(counts));
  TokenPair pair = most_frequent_pair(counts).pair;
  out.print("Max are " + format_pair(pair) + "\n");
  counts = PairCounts();

  // Merge while the most frequent pair is a learned merge; the first one
  // that is not ends the encoding, whatever other pairs could still merge.
  auto merged = record.merged_id(pair);
  if (!merged) return ids;
  auto engine = make_engine(engine_kind, std::move(ids));
  for (; merged; merged = record.merged_id(pair)) {
    engine->merge(pair, *merged);
    auto next = engine->most_frequent();
    if (!next) break;
    pair = next->pair;
  }
  return engine->ids();
}

}  // namespace tavrel
