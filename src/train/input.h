// The input pass of training: the bytes of one chunk -> base token ids.
//
// Reads the bytes as chunk_text does (text/chat_markers.h: UTF-8 decoded,
// U+FFFD for every maximal ill-formed subpart, each chat marker "^"), cuts
// the text into extended grapheme clusters and maps each cluster to its id,
// giving new clusters new ids with add_grapheme.
// Clusters map to ids through ClusterIds; no cluster allocates unless it is
// new to the model.
#ifndef TAVREL_TRAIN_INPUT_H_
#define TAVREL_TRAIN_INPUT_H_

#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"
#include "text/chat_markers.h"

namespace tavrel {

// The base id sequence of one chunk.
std::vector<TokenId> chunk_ids(std::string_view bytes, Record& record);

}  // namespace tavrel

#endif  // TAVREL_TRAIN_INPUT_H_
