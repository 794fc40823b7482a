/*
 * Draws hash keys from the kernel, one of them kept for the whole process, and hashes texts under
 * a key.
 */
#include "base/hash.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tavrel {

std::uint64_t random_key() {
  std::uint64_t key = 0;
  auto* out = reinterpret_cast<unsigned char*>(&key);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked: after 5 of 8, the next call fetches the other 3.
  while (got < sizeof key) {
    ssize_t n = getrandom(out + got, sizeof key - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("tavrel: the system's random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

std::uint64_t process_key() {
  // A local static is initialised once even when threads race here.
  static const std::uint64_t key = random_key();
  return key;
}

std::uint64_t hash_text(std::string_view text, std::uint64_t key) {
  return XXH3_64bits_withSeed(text.data(), text.size(), key);
}

}  // namespace tavrel
