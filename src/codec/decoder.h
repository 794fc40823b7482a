// The decoder and the vocabulary view: read-only views of a record.
#ifndef TAVREL_CODEC_DECODER_H_
#define TAVREL_CODEC_DECODER_H_

#include <span>
#include <string>
#include <vector>

#include "model/record.h"

namespace tavrel {

// The bytes of the ids joined (ids without bytes are skipped), read as UTF-8
// with U+FFFD for every maximal ill-formed subpart. Never fails.
std::string decode(const Record& record, std::span<const TokenId> ids);

// The keys of lookup, in its iteration order.
std::vector<TokenId> vocab(const Record& record);

}  // namespace tavrel

#endif  // TAVREL_CODEC_DECODER_H_
