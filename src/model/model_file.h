// The model file: the three maps of a record, one section each, in the order
// lookup, merges, unicode_lookup. No header, no checksum. Little-endian;
// counts and lengths are 64-bit, ids 16-bit.
//
//   section      count    entry
//   lookup       u64 N1   u16 id, u64 L, L bytes (any bytes)
//   merges       u64 N2   u16 first, u16 second, u16 merged
//   unicode      u64 N3   u64 L, L bytes of UTF-8 text, u16 id
//
// Entries stand in map iteration order. Bytes after the third section are
// ignored. The empty record is 24 zero bytes.
#ifndef TAVREL_MODEL_MODEL_FILE_H_
#define TAVREL_MODEL_MODEL_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "model/record.h"

namespace tavrel {

inline constexpr std::string_view kModelFileName = "tokenizer";
inline constexpr std::string_view kSavedBanner =
    "--------------------------------------------- \n"
    " Saved Successfully \n"
    "---------------------------------------------\n";

// The exact bytes of the model file of `record`.
std::string serialize_model(const Record& record);

// The model file of `record` with every section's entries sorted (lookup by
// id, merges by pair, unicode_lookup by the text's bytes): the same bytes for
// the same record, whatever the order its maps iterate in.
std::string serialize_model_canonical(const Record& record);

// Parses a model file held in memory. Fails with a model-file decoding
// error, of the damaged-model kind. A count never makes it reserve more than
// 1 MiB up front.
Record parse_model(std::string_view data);

// The number of tokens a model file holds, read from its first field (the
// lookup section's count) alone: `head` is the file's first bytes, at least
// kTokenCountBytes of them, else there is none. A training's saved model is
// read so while it trains, cheaply and without parsing the rest.
inline constexpr std::size_t kTokenCountBytes = 8;
std::optional<std::uint64_t> model_token_count(std::string_view head);

// Writes the record to `path` without ever leaving a partial file under that
// name: the bytes go to a temporary file in the same directory, which is
// flushed to disk and renamed over `path`. A file already at `path` keeps
// its permission bits; a new one gets the default mode. Fails with the
// operating system's error.
void write_model_file(const Record& record, const std::string& path);

// Writes "tokenizer" in the current directory and prints the banner; fails
// with "Should work: <error>".
void save_model(const Record& record, const Printer& out);

// Reads a model file; fails with "Should work: <error>".
Record load_model(const std::string& path);

}  // namespace tavrel

#endif  // TAVREL_MODEL_MODEL_FILE_H_
