// The input pass of training: the bytes of one chunk -> base token ids.
//
// Decodes the bytes as UTF-8 (U+FFFD for every maximal ill-formed subpart),
// replaces "<|im_start|>" and then "<|im_end|>" by "^", cuts the text into
// extended grapheme clusters and maps each cluster to its id, giving new
// clusters new ids with add_grapheme. The two markers cannot overlap each
// other or form anew when one is replaced, so both are replaced in one scan.
// Clusters map to ids through ClusterIds; no cluster allocates unless it is
// new to the model.
#ifndef TAVREL_TRAIN_INPUT_H_
#define TAVREL_TRAIN_INPUT_H_

#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace tavrel {

inline constexpr std::string_view kStartMarkerText = "<|im_start|>";
inline constexpr std::string_view kEndMarkerText = "<|im_end|>";

// Decoded text with both markers replaced by "^".
std::string chunk_text(std::string_view bytes);

// The base id sequence of one chunk.
std::vector<TokenId> chunk_ids(std::string_view bytes, Record& record);

}  // namespace tavrel

#endif  // TAVREL_TRAIN_INPUT_H_
