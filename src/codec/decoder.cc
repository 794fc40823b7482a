/*
 * Rebuilds text from token ids and lists the ids a record's lookup holds.
 */
#include "codec/decoder.h"

#include "text/utf8.h"

namespace tavrel {

std::string decode(const Record& record, std::span<const TokenId> ids) {
  std::string bytes;
  for (TokenId id : ids) {
    if (const std::string* token = record.bytes_of(id)) bytes.append(*token);
  }
  // Decoding waits for the joined bytes, since one character's bytes may be split across tokens.
  return decode_utf8_lossy(bytes);
}

std::vector<TokenId> vocab(const Record& record) {
  std::vector<TokenId> ids;
  ids.reserve(record.lookup().size());
  for (const auto& entry : record.lookup()) ids.push_back(entry.first);
  return ids;
}

}  // namespace tavrel
