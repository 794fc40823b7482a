// Feeds any bytes to the model-file reader. Every input must end in either a
// record or a Failure of the damaged-model kind with a model-file decoding
// error; anything else
// (a crash, another exception, a sanitizer report, an allocation past the
// malloc limit) is a finding.
//
// Checked for every input:
//   - the reader agrees with a plain reference reader below (std::map, last
//     occurrence wins) on success or failure, on the kind of failure and, on
//     success, on every entry of the three maps;
//   - a parsed record serializes to exactly the size the file format gives
//     and parses back to the same three maps.
//
// The reader must never reserve more than about 1 MiB per map or string up
// front, whatever a count or length says. LLVMFuzzerInitialize puts a malloc
// limit of 64 MiB and an RSS limit of 512 MiB in front of the command line
// (flags given on the command line still win), so a reservation driven by a
// damaged count is reported as a finding instead of passing unnoticed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "text/utf8.h"
#include "model/model_file.h"
#include "model/record.h"

namespace tavrel {
namespace {

constexpr const char* kDefaultFlags[] = {"-malloc_limit_mb=64", "-rss_limit_mb=512"};

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "model_file_fuzz: %s\n", what.c_str());
  std::abort();
}

// The three maps in a form that compares by content, whatever the order.
struct Maps {
  std::map<TokenId, std::string> lookup;
  std::map<std::pair<TokenId, TokenId>, TokenId> merges;
  std::map<std::string, TokenId> texts;
  bool operator==(const Maps&) const = default;
};

Maps maps_of(const Record& record) {
  Maps maps;
  for (const auto& [id, bytes] : record.lookup()) maps.lookup.emplace(id, bytes);
  for (const auto& [pair, id] : record.merges())
    maps.merges.emplace(std::pair(pair.first, pair.second), id);
  for (const auto& [text, id] : record.unicode_lookup()) maps.texts.emplace(text, id);
  return maps;
}

enum class Outcome { kRecord, kEndOfData, kTextPastEnd, kInvalidText };

const char* name_of(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRecord:
      return "a record";
    case Outcome::kEndOfData:
      return "unexpected end of data";
    case Outcome::kTextPastEnd:
      return "text longer than the rest";
    case Outcome::kInvalidText:
      return "invalid UTF-8 text";
  }
  return "?";
}

// The format read field by field, as plainly as possible.
class ReferenceReader {
 public:
  explicit ReferenceReader(std::string_view data) : data_(data) {}

  Outcome read(Maps& maps) {
    std::uint64_t n1;
    if (!u64(n1)) return Outcome::kEndOfData;
    for (std::uint64_t i = 0; i < n1; ++i) {
      std::uint16_t id;
      std::uint64_t length;
      std::string bytes;
      if (!u16(id) || !u64(length) || !bytes_of(length, bytes)) return Outcome::kEndOfData;
      maps.lookup[id] = bytes;
    }
    std::uint64_t n2;
    if (!u64(n2)) return Outcome::kEndOfData;
    for (std::uint64_t i = 0; i < n2; ++i) {
      std::uint16_t first, second, merged;
      if (!u16(first) || !u16(second) || !u16(merged)) return Outcome::kEndOfData;
      maps.merges[{first, second}] = merged;
    }
    std::uint64_t n3;
    if (!u64(n3)) return Outcome::kEndOfData;
    for (std::uint64_t i = 0; i < n3; ++i) {
      std::uint64_t length;
      std::string text;
      std::uint16_t id;
      if (!u64(length)) return Outcome::kEndOfData;
      if (!bytes_of(length, text)) return Outcome::kTextPastEnd;
      if (!check_utf8(text).valid) return Outcome::kInvalidText;
      if (!u16(id)) return Outcome::kEndOfData;
      maps.texts[text] = id;
    }
    return Outcome::kRecord;
  }

 private:
  bool u64(std::uint64_t& v) {
    if (data_.size() - at_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(data_[at_ + i])} << (8 * i);
    at_ += 8;
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (data_.size() - at_ < 2) return false;
    v = static_cast<std::uint16_t>(static_cast<unsigned char>(data_[at_]) |
                                   static_cast<unsigned char>(data_[at_ + 1]) << 8);
    at_ += 2;
    return true;
  }
  bool bytes_of(std::uint64_t length, std::string& out) {
    if (length > data_.size() - at_) return false;
    out.assign(data_.substr(at_, length));
    at_ += length;
    return true;
  }

  std::string_view data_;
  std::size_t at_ = 0;
};

Outcome outcome_of(const std::string& text) {
  if (text == "model file decoding error: unexpected end of data") return Outcome::kEndOfData;
  if (text == "model file decoding error: unexpected end of data: \"\"")
    return Outcome::kTextPastEnd;
  if (text.starts_with("model file decoding error: invalid UTF-8 text (valid up to ")) {
    return Outcome::kInvalidText;
  }
  finding("unexpected error description: " + text);
}

std::size_t file_size_of(const Maps& maps) {
  std::size_t size = 24 + 6 * maps.merges.size();
  for (const auto& [id, bytes] : maps.lookup) size += 10 + bytes.size();
  for (const auto& [text, id] : maps.texts) size += 10 + text.size();
  return size;
}

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Defaults right after the program name, so that the same flags given on
  // the command line come later and win.
  static std::vector<char*> args;
  args.push_back((*argv)[0]);
  for (const char* flag : tavrel::kDefaultFlags) args.push_back(const_cast<char*>(flag));
  for (int i = 1; i < *argc; ++i) args.push_back((*argv)[i]);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  Maps expected;
  Outcome expected_outcome = ReferenceReader(input).read(expected);

  Outcome outcome = Outcome::kRecord;
  Maps parsed;
  try {
    parsed = maps_of(parse_model(input));
  } catch (const Failure& failure) {
    if (failure.kind() != FailureKind::kDamagedModel) {
      finding("a decoding error not of the damaged-model kind: " + failure.message());
    }
    outcome = outcome_of(failure.message());
  }
  if (outcome != expected_outcome) {
    finding(std::string("reader gave ") + name_of(outcome) + ", reference " +
            name_of(expected_outcome));
  }
  if (outcome != Outcome::kRecord) return 0;
  if (!(parsed == expected)) finding("reader and reference disagree on the entries");

  Record record = parse_model(input);
  std::string saved = serialize_model(record);
  if (saved.size() != file_size_of(parsed)) finding("serialized size differs from the format's");
  Maps again;
  try {
    again = maps_of(parse_model(saved));
  } catch (const Failure& failure) {
    finding("a serialized record fails to parse: " + failure.message());
  }
  if (!(again == parsed)) finding("a serialized record parses to other entries");
  return 0;
}
