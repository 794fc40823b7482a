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

// Decoded text with both markers replaced by "^"; counts the markers
// replaced into `markers` when given.
std::string chunk_text(std::string_view bytes, std::size_t* markers = nullptr);

// A marker that replace_markers replaced: where it began in the text, and
// where its "^" is in the result.
struct ReplacedMarker {
  std::size_t in_text;
  std::size_t in_result;
  std::size_t size;
};

// Appends `text` (well-formed UTF-8) to `out` with both markers replaced by
// "^", as chunk_text does, and appends each replacement to `replaced` when
// given.
void replace_markers(std::string_view text, std::string& out,
                     std::vector<ReplacedMarker>* replaced = nullptr);

// False when `text` holds no marker, so that replace_markers would copy it
// unchanged; a cheap test, true for some texts without one.
bool has_marker(std::string_view text);

// The base id sequence of one chunk.
std::vector<TokenId> chunk_ids(std::string_view bytes, Record& record);

}  // namespace tavrel

#endif  // TAVREL_TRAIN_INPUT_H_
