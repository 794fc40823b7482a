// Layer src/model, above text: the record (this file), cluster -> id
// lookup in front of its map (cluster_ids.h), and apart from both the model
// file (model_file.h), whose layout is described once there and once as a
// worked example in docs/model-file.md; special and byte tokens
// (special_tokens.h) and the cut of a model to its first ids (model_cut.h).
//
// The model record: the whole state of one tokenizer.
//
//   lookup          token id   -> bytes the token stands for (any bytes)
//   merges          token pair -> id of the token the pair merged into
//   unicode_lookup  text       -> id of the base token of that grapheme cluster
//
// A new token takes the id equal to the number of `lookup` entries. Training
// changes a record only through reserve_oov, add_grapheme and add_merge; the
// model file reader fills the maps with insert. Each map is keyed afresh per
// record from the system's random source, so iteration order is arbitrary.
// Not thread-safe; the caller serialises access.
#ifndef TAVREL_MODEL_RECORD_H_
#define TAVREL_MODEL_RECORD_H_

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace tavrel {

using TokenId = std::uint16_t;
inline constexpr std::size_t kIdSpace = 65536;

struct TokenPair {
  TokenId first = 0;
  TokenId second = 0;
  friend bool operator==(TokenPair, TokenPair) = default;
  std::uint32_t packed() const { return (std::uint32_t{first} << 16) | second; }
};

// "(first, second)", the way pairs appear in every printed line.
std::string format_pair(TokenPair pair);

struct KeyedPairHash {
  using is_avalanching = void;
  std::uint64_t key = random_key();
  // One multiply and a fold: a pair is only 32 bits, so this mixes enough
  // for the flat maps, which take the high bits for the slot and the low
  // bits for the tag.
  std::size_t operator()(TokenPair p) const {
    std::uint64_t x = (p.packed() ^ key) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 32);
  }
};

class Record {
 public:
  using Lookup = boost::unordered_flat_map<TokenId, std::string, KeyedIntHash>;
  using Merges = boost::unordered_flat_map<TokenPair, TokenId, KeyedPairHash>;
  using UnicodeLookup = boost::unordered_flat_map<std::string, TokenId, KeyedTextHash, TextEqual>;

  Record() = default;
  Record(Record&&) = default;
  Record& operator=(Record&&) = default;

  // Reading operations report absence as nullptr / nullopt.
  const std::string* bytes_of(TokenId id) const;
  std::optional<TokenId> id_of(std::string_view text) const;
  std::optional<TokenId> merged_id(TokenPair pair) const;
  std::size_t token_count() const { return lookup_.size(); }

  // "oov" -> 0 and 0 -> empty bytes, replacing earlier values.
  void reserve_oov();
  // REQUIRES: `text` is not a key of unicode_lookup.
  TokenId add_grapheme(std::string_view text);
  // REQUIRES: `pair` is not a key of merges. Fails with "This should not
  // happen" when lookup lacks the bytes of either part; nothing is changed then.
  TokenId add_merge(TokenPair pair);

  // Used by the model file reader: an existing equal key keeps its place and
  // takes the new value.
  void insert_token(TokenId id, std::string bytes) {
    lookup_.insert_or_assign(id, std::move(bytes));
  }
  void insert_merge(TokenPair pair, TokenId id) { merges_.insert_or_assign(pair, id); }
  void insert_text(std::string text, TokenId id) {
    unicode_lookup_.insert_or_assign(std::move(text), id);
  }

  const Lookup& lookup() const { return lookup_; }
  const Merges& merges() const { return merges_; }
  const UnicodeLookup& unicode_lookup() const { return unicode_lookup_; }
  Lookup& lookup() { return lookup_; }
  Merges& merges() { return merges_; }
  UnicodeLookup& unicode_lookup() { return unicode_lookup_; }

 private:
  // The id of the next token; fails before anything changes when the id
  // space is full or the id is already in use (a loaded model whose ids are
  // not 0..n-1).
  TokenId next_id() const;

  Lookup lookup_;
  Merges merges_;
  UnicodeLookup unicode_lookup_;
};

}  // namespace tavrel

#endif  // TAVREL_MODEL_RECORD_H_
