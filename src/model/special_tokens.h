// Special tokens and byte tokens: entries of a record recognised by their
// content, with no change to the model file.
//
// A special token is a unicode_lookup entry whose key is a text of two or
// more grapheme clusters, other than "oov" and other than a byte token's
// key, whose lookup bytes equal the key and whose id is in no merge (as a
// part or as a result). Texts map to ids one cluster at a time, so no text
// ever produces it; decoding gives its text.
//
// A byte token is a unicode_lookup entry whose key is "<0xHH>" (two
// upper-case hex digits) and whose lookup value is the one byte 0xHH. A
// record has byte fallback when all 256 are present: the learned encoder
// then writes an unknown cluster as the ids of its bytes.
//
// Recognition walks the record's maps once, O(entries); callers keep the
// result rather than ask per text. Reading functions take a const record;
// add_tokens changes it only after every check has passed.
#ifndef TAVREL_MODEL_SPECIAL_TOKENS_H_
#define TAVREL_MODEL_SPECIAL_TOKENS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace tavrel {

inline constexpr std::size_t kByteTokenCount = 256;
inline constexpr std::string_view kOovText = "oov";

// "<0xHH>", the key of the byte token of `byte`.
std::string byte_token_key(std::uint8_t byte);
// The byte that `key` names when it has the form "<0xHH>".
std::optional<std::uint8_t> byte_of_key(std::string_view key);

// The ids of the 256 byte tokens, indexed by byte, when the record holds
// them all; nullopt otherwise.
using ByteTokenIds = std::array<TokenId, kByteTokenCount>;
std::optional<ByteTokenIds> byte_token_ids(const Record& record);

struct SpecialToken {
  std::string text;
  TokenId id = 0;
  friend bool operator==(const SpecialToken&, const SpecialToken&) = default;
};

// The special tokens of the record, sorted by id.
std::vector<SpecialToken> special_tokens(const Record& record);

// Why `text` cannot become a new special token of `record`, or "" when it
// can: it must be valid UTF-8 of at least two grapheme clusters, hold no
// line feed, and be neither "oov", nor a byte token's key, nor a key of the
// record already, nor the bytes of any token of the record (a learned
// token), nor ordinary text: a text of only letters, marks, numbers and
// separators (text/word_text.h), such as "the" or "the cat". O(tokens).
std::string special_text_problem(const Record& record, std::string_view text);

// Adds the special tokens `special` (in that order), then, when
// `byte_fallback`, whichever of the 256 byte tokens the record lacks (in
// byte order); each takes the next id. A record without "oov" and without id
// 0 (the empty model) first gets "oov" -> 0, as training would give it.
// Fails, leaving the record unchanged, when a text is refused (see
// special_text_problem; a text given twice is refused too), when a byte
// token's key is held by an entry that is not that byte, or when the new
// ids do not fit in the id space or are already in use.
void add_tokens(Record& record, std::span<const std::string> special, bool byte_fallback);

}  // namespace tavrel

#endif  // TAVREL_MODEL_SPECIAL_TOKENS_H_
