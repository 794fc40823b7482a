#include "text/chat_markers.h"

#include <cstring>

#include "text/utf8.h"

namespace tavrel {

void replace_markers(std::string_view text, std::string& out,
                     std::vector<ReplacedMarker>* replaced) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* hit = std::memchr(text.data() + pos, '<', text.size() - pos);
    if (hit == nullptr) break;
    std::size_t at = static_cast<const char*>(hit) - text.data();
    std::string_view rest = text.substr(at);
    std::size_t marker = rest.starts_with(kStartMarkerText) ? kStartMarkerText.size()
                         : rest.starts_with(kEndMarkerText) ? kEndMarkerText.size()
                                                            : 0;
    if (marker == 0) {
      out.append(text.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    if (replaced != nullptr) replaced->push_back({at, out.size(), marker});
    out.push_back(kMarkerStandIn);
    pos = at + marker;
  }
  out.append(text.substr(pos));
}

bool has_marker(std::string_view text) {
  // Both markers begin with "<|im_".
  static_assert(kStartMarkerText.substr(0, 5) == kEndMarkerText.substr(0, 5));
  return text.find(kStartMarkerText.substr(0, 5)) != std::string_view::npos;
}

std::string chunk_text(std::string_view bytes, std::size_t* markers) {
  std::string decoded;
  std::string_view text = bytes;
  if (!check_utf8(bytes).valid) {
    decoded.reserve(bytes.size() + bytes.size() / 4);
    decode_utf8_lossy_into(bytes, decoded);
    text = decoded;
  }
  std::string out;
  out.reserve(text.size());
  if (markers == nullptr) {
    replace_markers(text, out);
    return out;
  }
  std::vector<ReplacedMarker> replaced;
  replace_markers(text, out, &replaced);
  *markers = replaced.size();
  return out;
}

MarkerFreeText::MarkerFreeText(std::string_view text) : read_(text) {
  if (!has_marker(text)) return;
  copy_.reserve(text.size());
  replace_markers(text, copy_, &markers_);
  if (markers_.empty()) {
    copy_ = std::string();  // a near miss: the text reads as it is
    return;
  }
  read_ = copy_;
}

void MarkerFreeText::to_text_offsets(std::vector<std::size_t>& offsets) const {
  // Past each marker the text runs size - 1 bytes ahead of the text read.
  std::size_t marker = 0, shift = 0;
  for (std::size_t& at : offsets) {
    while (marker < markers_.size() && markers_[marker].in_result < at) {
      shift += markers_[marker++].size - 1;
    }
    at += shift;
  }
}

}  // namespace tavrel
