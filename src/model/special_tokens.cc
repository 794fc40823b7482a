#include "model/special_tokens.h"

#include <algorithm>
#include <bitset>

#include "base/failure.h"
#include "text/grapheme.h"
#include "text/utf8.h"
#include "text/word_text.h"

namespace tavrel {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits name no byte token
}

// The ids that some merge uses as a part or produces.
std::bitset<kIdSpace> merged_or_merging(const Record& record) {
  // TokenId has 16 bits and the set 65536, so no id can fall outside it.
  std::bitset<kIdSpace> ids;
  for (const auto& [pair, merged] : record.merges()) {
    ids.set(pair.first);
    ids.set(pair.second);
    ids.set(merged);
  }
  return ids;
}

// REQUIRES: `text` is well-formed UTF-8.
bool has_two_clusters(std::string_view text) {
  // A first cluster that ends before the text does leaves a second: for "ab" it ends at 1 < 2, for
  // "a" at 1, which is not below 1.
  return !text.empty() && next_grapheme_end(text, 0) < text.size();
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(1, '"').append(text).append(1, '"');
  return out;
}

}  // namespace

std::string byte_token_key(std::uint8_t byte) {
  std::string key = "<0x";
  key += kHexDigits[byte >> 4];
  key += kHexDigits[byte & 0xF];
  key += '>';
  return key;
}

std::optional<std::uint8_t> byte_of_key(std::string_view key) {
  // The size test must come first: it keeps the indexes 3 to 5 used here and below in range.
  if (key.size() != 6 || key.substr(0, 3) != "<0x" || key[5] != '>') return std::nullopt;
  const int high = hex_value(key[3]);
  const int low = hex_value(key[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

std::optional<ByteTokenIds> byte_token_ids(const Record& record) {
  ByteTokenIds ids{};
  for (std::size_t byte = 0; byte < kByteTokenCount; ++byte) {
    const auto id = record.id_of(byte_token_key(static_cast<std::uint8_t>(byte)));
    if (!id) return std::nullopt;
    const std::string* bytes = record.bytes_of(*id);
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would never
    // equal `byte`.
    if (bytes == nullptr || bytes->size() != 1 || static_cast<unsigned char>((*bytes)[0]) != byte) {
      return std::nullopt;
    }
    ids[byte] = *id;
  }
  return ids;
}

std::vector<SpecialToken> special_tokens(const Record& record) {
  const auto in_merges = merged_or_merging(record);
  std::vector<SpecialToken> found;
  for (const auto& [text, id] : record.unicode_lookup()) {
    if (text == kOovText || byte_of_key(text) || in_merges.test(id)) continue;
    const std::string* bytes = record.bytes_of(id);
    // Keys are valid UTF-8: the model file reader checks every one.
    if (bytes == nullptr || *bytes != text || !has_two_clusters(text)) continue;
    found.push_back({text, id});
  }
  // Map order differs between records, so the sort makes the result repeatable. Two found entries
  // cannot share an id, as both texts would equal its one lookup value.
  std::sort(found.begin(), found.end(), [](const SpecialToken& a, const SpecialToken& b) {
    return a.id != b.id ? a.id < b.id : a.text < b.text;
  });
  return found;
}

std::string special_text_problem(const Record& record, std::string_view text) {
  const std::string name = "special token " + quoted(text);
  if (!check_utf8(text).valid) return "a special token must be valid UTF-8 text";
  if (text == kOovText) return name + ": \"oov\" is the token of unknown clusters";
  if (byte_of_key(text)) return name + ": this is the name of a byte token";
  if (!has_two_clusters(text)) {
    return name +
           ": a special token must be at least two grapheme clusters long, so that "
           "no text can produce it";
  }
  if (text.find('\n') != std::string_view::npos) {
    return name + ": a special token must not contain a line feed";
  }
  if (const auto id = record.id_of(text)) {
    return name + ": the model already holds this text (id " + std::to_string(*id) + ")";
  }
  // A learned token of the same text would make every text that holds it
  // refused (or cut) as a special token; its ids would never be written.
  for (const auto& [id, bytes] : record.lookup()) {
    if (bytes == text) {
      return name + ": token " + std::to_string(id) +
             " of the model already stands for this text (a learned token), so texts "
             "holding it would read as the special token";
    }
  }
  // Words and runs of them ("the", "the cat") are what ordinary text is
  // made of: the encoder refuses or cuts every text that holds a special
  // token's text, and adapters that match added tokens in text would turn
  // each such word into the special id.
  if (is_word_text(text)) {
    return name +
           ": ordinary text holds it (only letters, digits, marks and spaces): every text "
           "holding it would read as the special token; special tokens are markup such as "
           "<|pad|> or [PAD]";
  }
  return "";
}

void add_tokens(Record& record, std::span<const std::string> special, bool byte_fallback) {
  for (std::size_t i = 0; i < special.size(); ++i) {
    std::string problem = special_text_problem(record, special[i]);
    if (problem.empty() &&
        std::find(special.begin(), special.begin() + i, special[i]) != special.begin() + i) {
      problem = "special token " + quoted(special[i]) + ": given twice";
    }
    if (!problem.empty()) fail(problem, FailureKind::kRefused);
  }

  std::vector<std::uint8_t> missing_bytes;
  if (byte_fallback) {
    for (std::size_t byte = 0; byte < kByteTokenCount; ++byte) {
      const auto b = static_cast<std::uint8_t>(byte);
      const std::string key = byte_token_key(b);
      const auto id = record.id_of(key);
      if (!id) {
        missing_bytes.push_back(b);
        continue;
      }
      const std::string* bytes = record.bytes_of(*id);
      if (bytes == nullptr || *bytes != std::string(1, static_cast<char>(b))) {
        fail("the model holds " + quoted(key) + " as id " + std::to_string(*id) +
                 ", which is not the byte token of byte 0x" + key.substr(3, 2),
             FailureKind::kRefused);
      }
    }
  }

  const bool needs_oov = !record.id_of(kOovText) && !record.bytes_of(0);
  const std::size_t added = (needs_oov ? 1 : 0) + special.size() + missing_bytes.size();
  const std::size_t first = record.token_count();
  if (first + added > kIdSpace) {
    fail("the token id space is full: the model holds " + std::to_string(first) + " tokens, and " +
             std::to_string(added) + " more do not fit in 65536 ids",
         FailureKind::kIdSpaceFull);
  }
  for (std::size_t id = first; id < first + added; ++id) {
    if (record.bytes_of(static_cast<TokenId>(id))) {
      fail("the next token id " + std::to_string(id) +
               " is already in use: the model's ids are not 0 to n - 1",
           FailureKind::kRefused);
    }
  }

  if (needs_oov) record.reserve_oov();
  for (const std::string& text : special) record.add_grapheme(text);
  for (std::uint8_t b : missing_bytes) {
    const TokenId id = static_cast<TokenId>(record.token_count());
    record.insert_text(byte_token_key(b), id);
    record.insert_token(id, std::string(1, static_cast<char>(b)));
  }
}

}  // namespace tavrel
