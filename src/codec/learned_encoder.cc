#include "codec/learned_encoder.h"

#include "codec/encoder.h"
#include "model/model_file.h"

namespace tavrel {

namespace {

// The greatest id that is no token of the record and no part or result of
// a merge, if any.
std::optional<TokenId> free_id(const Record& record) {
  std::vector<bool> used(kIdSpace, false);
  for (const auto& [pair, merged] : record.merges()) {
    used[pair.first] = used[pair.second] = used[merged] = true;
  }
  for (std::size_t id = kIdSpace; id-- > 0;) {
    if (!used[id] && record.bytes_of(static_cast<TokenId>(id)) == nullptr) {
      return static_cast<TokenId>(id);
    }
  }
  return std::nullopt;
}

// Whether an id that a text's base ids may hold is a merged id: an id of
// unicode_lookup, or of a byte token when unknown clusters are spelled out.
bool base_ids_merged(const Record& record, const std::optional<ByteTokenIds>& bytes) {
  std::vector<bool> merged(kIdSpace, false);
  for (const auto& [pair, id] : record.merges()) merged[id] = true;
  for (const auto& [text, id] : record.unicode_lookup()) {
    if (merged[id]) return true;
  }
  if (bytes) {
    for (TokenId id : *bytes) {
      if (merged[id]) return true;
    }
  }
  return false;
}

}  // namespace

LearnedEncoder::LearnedEncoder(Record record)
    : record_(std::move(record)),
      order_(record_.merges()),
      spans_(record_),
      byte_ids_(byte_token_ids(record_)),
      separator_(order_.plain() ? free_id(record_) : std::nullopt),
      base_ids_merged_(base_ids_merged(record_, byte_ids_)) {}

void LearnedEncoder::encode_documents(std::string_view text, std::span<const std::size_t> ends,
                                      std::vector<TokenId>& ids,
                                      std::vector<std::uint64_t>& token_ends) const {
  if (!separator_) return encode_each_document(*this, text, ends, ids, token_ends);
  // In a plain model the merges of a sequence cut where no merge can join
  // its two sides are those of each side alone, so the documents are
  // merged together, each cut from the next by the separator: documents of
  // a few KB then share the engine's blocks instead of each ending its own.
  CorpusBaseIds base_ids = corpus_base_ids();
  std::vector<TokenId> joined;
  joined.reserve(text.size() + ends.size());
  std::size_t start = 0;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    if (k > 0) joined.push_back(*separator_);
    base_ids.append(text.substr(start, ends[k] - start), joined);
    start = ends[k];
  }
  for (TokenId id : merge(std::move(joined))) {
    if (id == *separator_) {
      token_ends.push_back(ids.size());
    } else {
      ids.push_back(id);
    }
  }
  if (!ends.empty()) token_ends.push_back(ids.size());
}

LearnedEncoder LearnedEncoder::from_model_bytes(std::string_view bytes) {
  return LearnedEncoder(parse_model(bytes));
}

}  // namespace tavrel
