#include "model/model_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/failure.h"
#include "base/hash.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

// The check text of both model file steps; a fixed text of the system.
constexpr std::string_view kShouldWork = "Should work";

constexpr std::size_t kReserveCap = 1 << 20;  // bytes reserved up front, at most

void put_u16(std::string& out, std::uint16_t v) {
  char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.append(b, 2);
}

void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 8);
}

// The decoding errors of a model file.
constexpr std::string_view kDecodingError = "model file decoding error: ";
constexpr std::string_view kEndOfData = "unexpected end of data";

[[noreturn]] void fail_decoding(std::string_view detail,
                                std::source_location where = std::source_location::current()) {
  throw Failure(std::string(kDecodingError) + std::string(detail), FailureKind::kDamagedModel,
                where);
}

// Reads fields from the front of the buffer; running out is end of data.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}

  std::size_t remaining() const { return rest_.size(); }

  std::uint64_t u64() {
    auto b = take(8);
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }
  std::uint16_t u16() {
    auto b = take(2);
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[0]) |
                                      (static_cast<unsigned char>(b[1]) << 8));
  }
  std::string_view take(std::uint64_t n) {
    if (n > rest_.size()) fail_decoding(kEndOfData);
    auto out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

 private:
  std::string_view rest_;
};

template <class Map>
void reserve_capped(Map& map, std::uint64_t count, std::size_t entry_size) {
  map.reserve(std::min<std::uint64_t>(count, kReserveCap / entry_size));
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string temp_name_for(const std::string& path) {
  return path + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(random_key() & 0xFFFFFF);
}

// The permission bits of the regular file at `path`, or -1 when there is
// none (a new model file keeps the default mode).
int existing_mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Gives the file about to replace another that file's permission bits, as
// careful editors do. Best effort: a file system that cannot keep them still
// gets the model.
void keep_mode(int fd, int mode) {
  if (mode >= 0) (void)::fchmod(fd, static_cast<mode_t>(mode));
}

// The file's bytes from the three sections' entries, in the order given.
template <class LookupEntries, class MergeEntries, class TextEntries>
std::string serialize_entries(const LookupEntries& lookup, const MergeEntries& merges,
                              const TextEntries& texts) {
  std::size_t size = 24 + 6 * std::size(merges);
  for (const auto& entry : lookup) size += 10 + entry->second.size();
  for (const auto& entry : texts) size += 10 + entry->first.size();

  std::string out;
  out.reserve(size);
  put_u64(out, std::size(lookup));
  for (const auto& entry : lookup) {
    put_u16(out, entry->first);
    put_u64(out, entry->second.size());
    out.append(entry->second);
  }
  put_u64(out, std::size(merges));
  for (const auto& entry : merges) {
    put_u16(out, entry->first.first);
    put_u16(out, entry->first.second);
    put_u16(out, entry->second);
  }
  put_u64(out, std::size(texts));
  for (const auto& entry : texts) {
    put_u64(out, entry->first.size());
    out.append(entry->first);
    put_u16(out, entry->second);
  }
  return out;
}

// Pointers to the entries of `map`, in its iteration order.
template <class Map>
std::vector<const typename Map::value_type*> entries_of(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  return entries;
}

}  // namespace

std::string serialize_model(const Record& record) {
  return serialize_entries(entries_of(record.lookup()), entries_of(record.merges()),
                           entries_of(record.unicode_lookup()));
}

std::string serialize_model_canonical(const Record& record) {
  auto lookup = entries_of(record.lookup());
  auto merges = entries_of(record.merges());
  auto texts = entries_of(record.unicode_lookup());
  std::sort(lookup.begin(), lookup.end(), [](auto a, auto b) { return a->first < b->first; });
  std::sort(merges.begin(), merges.end(),
            [](auto a, auto b) { return a->first.packed() < b->first.packed(); });
  std::sort(texts.begin(), texts.end(), [](auto a, auto b) { return a->first < b->first; });
  return serialize_entries(lookup, merges, texts);
}

std::optional<std::uint64_t> model_token_count(std::string_view head) {
  if (head.size() < kTokenCountBytes) return std::nullopt;
  std::uint64_t count = 0;
  for (std::size_t i = kTokenCountBytes; i-- > 0;) {
    count = (count << 8) | static_cast<unsigned char>(head[i]);
  }
  return count;
}

Record parse_model(std::string_view data) {
  Reader in(data);
  Record record;

  std::uint64_t n1 = in.u64();
  reserve_capped(record.lookup(), n1, sizeof(std::pair<TokenId, std::string>));
  for (std::uint64_t i = 0; i < n1; ++i) {
    TokenId id = in.u16();
    std::uint64_t length = in.u64();
    std::string bytes;
    bytes.reserve(std::min<std::uint64_t>(length, kReserveCap));
    bytes.append(in.take(length));
    record.insert_token(id, std::move(bytes));
  }

  std::uint64_t n2 = in.u64();
  reserve_capped(record.merges(), n2, sizeof(std::pair<TokenPair, TokenId>));
  for (std::uint64_t i = 0; i < n2; ++i) {
    TokenId first = in.u16();
    TokenId second = in.u16();
    TokenId merged = in.u16();
    record.insert_merge({first, second}, merged);
  }

  std::uint64_t n3 = in.u64();
  reserve_capped(record.unicode_lookup(), n3, sizeof(std::pair<std::string, TokenId>));
  for (std::uint64_t i = 0; i < n3; ++i) {
    std::uint64_t length = in.u64();
    if (length > in.remaining()) {
      fail_decoding(std::string(kEndOfData) + ": \"\"");
    }
    std::string_view text = in.take(length);
    Utf8Check check = check_utf8(text);
    if (!check.valid) {
      std::string details = "valid up to " + std::to_string(check.valid_up_to) + ", error length " +
                            (check.error_length ? std::to_string(check.error_length) : "absent");
      fail_decoding("invalid UTF-8 text (" + details + ")");
    }
    TokenId id = in.u16();
    record.insert_text(std::string(text), id);
  }
  return record;
}

void write_model_file(const Record& record, const std::string& path) {
  std::string bytes = serialize_model(record);
  std::string temp = temp_name_for(path);
  int mode = existing_mode(path);
  // Written as an unnamed file where the file system allows it, so that a
  // crash while writing leaves nothing behind; it gets the temporary name
  // only once complete, just before the rename.
  File unnamed = open_unnamed_in(directory_of(path));
  if (unnamed.is_open()) {
    write_all(unnamed.fd(), bytes);
    keep_mode(unnamed.fd(), mode);
    fsync_file(unnamed.fd());
    if (!link_unnamed(unnamed.fd(), temp)) unnamed = File();
  }
  try {
    if (!unnamed.is_open()) {
      File file = open_exclusive(temp);
      write_all(file.fd(), bytes);
      keep_mode(file.fd(), mode);
      fsync_file(file.fd());
      file.close();
    } else {
      unnamed.close();
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) fail_os(errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_directory(directory_of(path));
}

void save_model(const Record& record, const Printer& out) {
  expect_ok(kShouldWork, [&] { write_model_file(record, std::string(kModelFileName)); });
  out.print(kSavedBanner);
}

Record load_model(const std::string& path) {
  return expect_ok(kShouldWork, [&] { return parse_model(read_to_end(path)); });
}

}  // namespace tavrel
