// One string field of a JSON Lines record, read without building the record.
//
// A line of JSON Lines is one JSON object; most of its bytes are usually the
// one string a reader wants. json_string_field() checks the whole line
// against the JSON grammar (RFC 8259) and gives the text of that field when
// the line is a plain case: an object, no escaped top-level key, no number
// of more than kLongestNumber bytes, nesting no deeper than kDeepest. Bytes
// of a string that are not well-formed UTF-8 are kept as they are (the
// caller's decoding replaces them, as in plain text); outside strings they
// break the grammar. An escaped surrogate that is not half of a pair
// (\ud800 alone) is written as the byte 0xFF, which no UTF-8 text holds, so
// the decoding makes it one U+FFFD and counts one replaced byte. A key given
// twice takes its last value, as JSON readers do. Anything else, a line that
// breaks the grammar included, gives nothing: the caller then reads the line
// with a full JSON reader, which also says what is wrong with it. So the
// text given is always the one a full reader finds, and a line's faults are
// reported by one reader only.
#ifndef TAVREL_TEXT_JSON_FIELD_H_
#define TAVREL_TEXT_JSON_FIELD_H_

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrel {

inline constexpr std::size_t kLongestNumber = 100;
inline constexpr int kDeepest = 64;

// Writes the text (UTF-8, but for bytes kept or written as above) of the string value of top-level
// key `field` (given as UTF-8) of the JSON object `line` at `out`, which has room for line.size()
// bytes (the text is never longer than the line), and returns its length, when the line is a plain
// case as above and the key's last value is a string; otherwise returns nothing, the bytes at `out`
// undefined.
std::optional<std::size_t> json_string_field(std::string_view line, std::string_view field,
                                             char* out);

}  // namespace tavrel

#endif  // TAVREL_TEXT_JSON_FIELD_H_
