// The chat markers and the one rule about them: "<|im_start|>" and
// "<|im_end|>" each read as "^". Training reads every chunk so
// (train/input.h), and the corpus encoders read a text so when asked to
// encode it as training reads it (codec/training_reads.h); both take the
// rule from here.
//
// The two markers cannot overlap each other or form anew when one is
// replaced, so both are replaced in one scan, and a text read so holds no
// marker. Each replaced marker is recorded, so that an offset into the text
// read maps back to the text it was read from.
#ifndef TAVREL_TEXT_CHAT_MARKERS_H_
#define TAVREL_TEXT_CHAT_MARKERS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

inline constexpr std::string_view kStartMarkerText = "<|im_start|>";
inline constexpr std::string_view kEndMarkerText = "<|im_end|>";
// What each marker reads as.
inline constexpr char kMarkerStandIn = '^';

// A marker that replace_markers replaced: where it began in the text, where
// its "^" is in the result, and its size in the text.
struct ReplacedMarker {
  std::size_t in_text;
  std::size_t in_result;
  std::size_t size;
};

// Appends `text` to `out` with both markers replaced by "^", and appends
// each replacement to `replaced` when given.
void replace_markers(std::string_view text, std::string& out,
                     std::vector<ReplacedMarker>* replaced = nullptr);

// False when `text` holds no marker, so that replace_markers would copy it
// unchanged; a cheap test, true for some texts without one.
bool has_marker(std::string_view text);

// The text training makes of a chunk's bytes: decoded as UTF-8 (U+FFFD for
// every maximal ill-formed subpart), then both markers replaced by "^";
// counts the markers replaced into `markers` when given.
std::string chunk_text(std::string_view bytes, std::size_t* markers = nullptr);

// A well-formed text as training reads it, with the way back from it. The
// text read is a copy only when the text holds a marker; otherwise it is
// the text itself, which must then outlive this.
class MarkerFreeText {
 public:
  explicit MarkerFreeText(std::string_view text);
  MarkerFreeText(const MarkerFreeText&) = delete;
  MarkerFreeText& operator=(const MarkerFreeText&) = delete;

  // The text with every marker read as "^".
  std::string_view read() const { return read_; }
  const std::vector<ReplacedMarker>& markers() const { return markers_; }

  // Maps offsets into read() (non-decreasing) to offsets into the text, in
  // place: an offset at a marker's "^" maps to the marker's start, one just
  // past it to the marker's end.
  void to_text_offsets(std::vector<std::size_t>& offsets) const;

 private:
  std::string copy_;
  std::vector<ReplacedMarker> markers_;
  std::string_view read_;
};

}  // namespace tavrel

#endif  // TAVREL_TEXT_CHAT_MARKERS_H_
