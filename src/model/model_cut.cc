#include "model/model_cut.h"

#include <algorithm>
#include <string>

#include "base/failure.h"
#include "model/special_tokens.h"

namespace tavrel {

std::size_t smallest_cut(const Record& record) {
  std::size_t size = 1;
  auto keep = [&](TokenId id) { size = std::max<std::size_t>(size, id + std::size_t{1}); };
  if (auto oov = record.id_of(kOovText)) keep(*oov);
  for (const SpecialToken& token : special_tokens(record)) keep(token.id);
  // Every entry keyed "<0xHH>", whether or not all 256 are there.
  for (const auto& [text, id] : record.unicode_lookup()) {
    if (byte_of_key(text)) keep(id);
  }
  return size;
}

Record cut_model(const Record& record, std::size_t size) {
  const std::size_t smallest = smallest_cut(record);
  if (size < smallest) {
    fail("a vocabulary of " + std::to_string(size) +
             " ids cannot hold the model's \"oov\" entry, special tokens and byte tokens, which "
             "take the ids below " +
             std::to_string(smallest) + ": give at least " + std::to_string(smallest),
         FailureKind::kRefused);
  }
  auto kept = [&](TokenId id) { return id < size; };
  Record cut;
  for (const auto& [id, bytes] : record.lookup()) {
    if (kept(id)) cut.insert_token(id, bytes);
  }
  // In a trained model a merge's parts are older than its result; the
  // parts are checked too, so that any model's cut is closed.
  for (const auto& [pair, merged] : record.merges()) {
    if (kept(merged) && kept(pair.first) && kept(pair.second)) cut.insert_merge(pair, merged);
  }
  for (const auto& [text, id] : record.unicode_lookup()) {
    if (kept(id)) cut.insert_text(text, id);
  }
  return cut;
}

}  // namespace tavrel
