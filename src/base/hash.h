// Keyed hashes for the hash maps.
//
// Keys come from the operating system's random source (getrandom) and are
// fresh in every process, so map iteration order differs between processes.
// Texts are hashed with XXH3 seeded by the key; token ids and pairs with a
// keyed multiply-xorshift. All hashers are marked avalanching so that the
// boost flat maps use the bits as they are.
#ifndef TAVREL_BASE_HASH_H_
#define TAVREL_BASE_HASH_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel {

// A fresh 64-bit key from getrandom(); aborts the process if the system has no
// random source (there is no sound way to go on without one).
std::uint64_t random_key();

// One key per process, drawn on first use.
std::uint64_t process_key();

inline std::uint64_t mix64(std::uint64_t x, std::uint64_t key) {
  x ^= key;
  x *= 0x9E3779B97F4A7C15ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return x;
}

struct KeyedIntHash {
  using is_avalanching = void;
  std::uint64_t key = random_key();
  std::size_t operator()(std::uint64_t x) const { return mix64(x, key); }
};

std::uint64_t hash_text(std::string_view text, std::uint64_t key);

struct KeyedTextHash {
  using is_avalanching = void;
  using is_transparent = void;
  std::uint64_t key = random_key();
  std::size_t operator()(std::string_view text) const { return hash_text(text, key); }
};

struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace tavrel

#endif  // TAVREL_BASE_HASH_H_
