#include "model/record.h"

#include "base/failure.h"

namespace tavrel {

std::string format_pair(TokenPair pair) {
  return "(" + std::to_string(pair.first) + ", " + std::to_string(pair.second) + ")";
}

// Null means an absent id; a present id with no bytes, such as 0 after reserve_oov(), gives a
// pointer to an empty string.
const std::string* Record::bytes_of(TokenId id) const {
  auto it = lookup_.find(id);
  return it == lookup_.end() ? nullptr : &it->second;
}

std::optional<TokenId> Record::id_of(std::string_view text) const {
  auto it = unicode_lookup_.find(text);
  if (it == unicode_lookup_.end()) return std::nullopt;
  return it->second;
}

std::optional<TokenId> Record::merged_id(TokenPair pair) const {
  auto it = merges_.find(pair);
  if (it == merges_.end()) return std::nullopt;
  return it->second;
}

// Overwrites both entries if present; on an empty record the next id is then 1.
void Record::reserve_oov() {
  unicode_lookup_.insert_or_assign(std::string("oov"), TokenId{0});
  lookup_.insert_or_assign(TokenId{0}, std::string());
}

TokenId Record::next_id() const {
  std::size_t count = lookup_.size();
  if (count >= kIdSpace) {
    fail("The token id space is full: the model already holds 65536 tokens",
         FailureKind::kIdSpaceFull);
  }
  auto id = static_cast<TokenId>(count);
  if (lookup_.contains(id)) {
    fail("The next token id " + std::to_string(id) +
             " is already in use: the model's ids are not 0 to n - 1",
         FailureKind::kRefused);
  }
  return id;
}

TokenId Record::add_grapheme(std::string_view text) {
  TokenId id = next_id();
  // emplace keeps the old id of a text already present, though lookup_ still gains the new one.
  unicode_lookup_.emplace(std::string(text), id);
  lookup_.emplace(id, std::string(text));
  return id;
}

TokenId Record::add_merge(TokenPair pair) {
  const std::string* first = bytes_of(pair.first);
  const std::string* second = first ? bytes_of(pair.second) : nullptr;
  // "This should not happen": a fixed text of the system, kept as it is.
  if (first == nullptr || second == nullptr) fail("This should not happen");
  TokenId id = next_id();
  std::string bytes;
  bytes.reserve(first->size() + second->size());
  // Joined before lookup_ changes, while both pointers still hold.
  bytes.append(*first).append(*second);
  merges_.emplace(pair, id);
  lookup_.emplace(id, std::move(bytes));
  return id;
}

}  // namespace tavrel
