// Feeds any bytes to json_string_field, the reader of JSON Lines records'
// text field.
//
// Checked for every input:
//   - a text found is written within the room of the line's size (the
//     buffer is exactly that large), and is valid UTF-8 when the line is,
//     but for the byte 0xFF that stands for an escaped lone surrogate;
//   - the line with JSON whitespace around it gives the same result; and a
//     record whose text was found, put inside an outer field as its value,
//     gives nothing, as its field is no longer at the top.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text/json_field.h"
#include "text/utf8.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "json_field_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // Exactly the room promised, so that AddressSanitizer sees a write past it.
  std::unique_ptr<char[]> out(new char[size]);
  const std::optional<std::size_t> found = json_string_field(line, "text", out.get());
  if (found && *found > size) finding("the text is longer than the line");
  const std::string_view text = found ? std::string_view(out.get(), *found) : std::string_view();
  if (found && check_utf8(line).valid) {
    // Each escaped lone surrogate is written as 0xFF, which a line of
    // valid UTF-8 holds nowhere else: the rest must be valid UTF-8.
    std::string rest(text);
    std::erase(rest, '\xFF');
    if (!check_utf8(rest).valid)
      finding("the text found in a line of valid UTF-8 is not valid UTF-8");
  }

  const std::string padded = " \t" + std::string(line) + "\r\n";
  std::unique_ptr<char[]> again(new char[padded.size()]);
  const std::optional<std::size_t> found_again = json_string_field(padded, "text", again.get());
  if (found_again.has_value() != found.has_value() ||
      (found && std::string_view(again.get(), *found_again) != text)) {
    finding("JSON whitespace around the record changed what was found");
  }
  if (found) {
    const std::string nested = "{\"outer\": " + std::string(line) + "}";
    std::unique_ptr<char[]> inner(new char[nested.size()]);
    if (json_string_field(nested, "text", inner.get())) finding("a field below the top was found");
  }
  return 0;
}
