// How often the pieces of a text repeat: what a cache of whole pieces could
// save the learned encoder at most.
//
//   piece_repeats MODEL TEXT [TEXT ...]
//
// A piece is a stretch of a text's base ids between two cuts where no merge
// can join the sides (LearnedOrder::may_join): the learned order of each
// piece alone is that of the whole, so an encoder could keep each piece's
// ids and reuse them. Per text it prints the pieces, ids per piece, the
// distinct pieces, the share of pieces and of ids in pieces seen before in
// the same text (an unbounded cache, every piece kept), and the share of
// ids in pieces of each length.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/learned_encoder.h"

namespace {

std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "piece_repeats: cannot read %s\n", path);
    std::exit(1);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: piece_repeats MODEL TEXT [TEXT ...]\n");
    return 2;
  }
  const tavrel::LearnedEncoder encoder = tavrel::LearnedEncoder::from_model_bytes(read(argv[1]));
  if (!encoder.order().plain()) {
    std::fprintf(stderr, "piece_repeats: the model is not plain: its texts have no cuts\n");
    return 1;
  }
  constexpr std::size_t kLengths[] = {1, 2, 4, 8, 16, 32, 64};
  for (int arg = 2; arg < argc; ++arg) {
    const std::vector<tavrel::TokenId> ids = encoder.base_ids(read(argv[arg]));
    if (ids.empty()) {
      std::printf("%s: no ids\n", argv[arg]);
      continue;
    }
    std::unordered_map<std::u16string, std::size_t> seen;
    std::size_t pieces = 0, repeated = 0, repeated_ids = 0, longest = 0, begin = 0;
    std::vector<std::size_t> by_length(std::size(kLengths) + 1, 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i + 1 < ids.size() && encoder.order().may_join(ids[i], ids[i + 1])) continue;
      const std::size_t length = i + 1 - begin;
      std::u16string piece(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                           ids.begin() + static_cast<std::ptrdiff_t>(i + 1));
      if (seen[piece]++ > 0) {
        ++repeated;
        repeated_ids += length;
      }
      std::size_t bucket = 0;
      while (bucket < std::size(kLengths) && length > kLengths[bucket]) ++bucket;
      by_length[bucket] += length;
      longest = std::max(longest, length);
      ++pieces;
      begin = i + 1;
    }
    const double n = static_cast<double>(ids.size());
    std::printf(
        "%s: %zu ids, %zu pieces (%.1f ids each), %zu distinct; repeated: %.1f %% of "
        "pieces, %.1f %% of ids; longest %zu\n  ids in pieces of",
        argv[arg], ids.size(), pieces, n / static_cast<double>(pieces), seen.size(),
        100.0 * static_cast<double>(repeated) / static_cast<double>(pieces),
        100.0 * static_cast<double>(repeated_ids) / n, longest);
    for (std::size_t bucket = 0; bucket < by_length.size(); ++bucket) {
      if (bucket < std::size(kLengths)) {
        std::printf(" <=%zu: %.1f %%", kLengths[bucket], 100.0 * by_length[bucket] / n);
      } else {
        std::printf(" more: %.1f %%\n", 100.0 * by_length[bucket] / n);
      }
    }
  }
  return 0;
}
