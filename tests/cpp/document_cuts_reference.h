// The pieces that the core test and the fuzz target of the document cuts
// share: documents built of hard fragments, plain models trained on them,
// the ids of a document by the literal learned order, and the cuts the
// corpus command makes reading a document block by block.
#ifndef TAVREL_TESTS_CPP_DOCUMENT_CUTS_REFERENCE_H_
#define TAVREL_TESTS_CPP_DOCUMENT_CUTS_REFERENCE_H_

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/document_cuts.h"
#include "codec/learned_encoder.h"
#include "model/special_tokens.h"
#include "pairs/learned_order.h"
#include "pairs/pairs.h"
#include "text/utf8.h"
#include "train/input.h"

namespace tavrel {

using Ids = std::vector<TokenId>;

// Pieces of documents: words and spaces, line feeds and CR LF, combining
// marks, emoji with skin tones and ZWJ, flags, ill-formed bytes, markers
// and their beginnings, clusters a model will not know.
inline const std::vector<std::string> kFragments = {"the",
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

// The fragments named by `picks`, one per value, joined.
template <class Picks>
std::string document_of(const Picks& picks) {
  std::string out;
  for (auto pick : picks) out += kFragments[static_cast<std::size_t>(pick) % kFragments.size()];
  return out;
}

// A plain model as training makes one: the clusters of `text`, then each
// most frequent pair merged into a fresh id, `merges` times.
inline Record trained_on(const std::string& text, int merges, bool byte_fallback) {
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

inline const std::vector<std::string> kMarkers = {std::string(kStartMarkerText),
                                                  std::string(kEndMarkerText)};
constexpr TokenId kMarkerId = 65535;

// The ids of a document as the corpus command gives them, by the literal
// rule: the whole text normalised and merged at once (kCaret), or each text
// between markers alone with a stand-in id for every marker (kEdge).
inline Ids reference_ids(const LearnedEncoder& encoder, std::string_view bytes, MarkerRule rule) {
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

inline Ids parts_ids(const LearnedEncoder& encoder, std::string_view bytes,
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
inline std::vector<std::size_t> streamed_cuts(const DocumentCuts& cuts, std::string_view bytes,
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

}  // namespace tavrel

#endif  // TAVREL_TESTS_CPP_DOCUMENT_CUTS_REFERENCE_H_
