// BLAKE2b (RFC 7693), keyed, of any digest size from 1 to 64 bytes: the
// hash by which the corpus command sends a document to its split. Its
// digests are those of Python's hashlib.blake2b(data, digest_size=n,
// key=key) with no salt, person or tree parameters.
#ifndef TAVREL_BASE_BLAKE2B_H_
#define TAVREL_BASE_BLAKE2B_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel {

class Blake2b {
 public:
  static constexpr std::size_t kBlockBytes = 128;
  static constexpr std::size_t kMaxDigestBytes = 64;
  static constexpr std::size_t kMaxKeyBytes = 64;

  // Throws Failure (kRefused) for a digest size or a key out of range.
  Blake2b(std::size_t digest_bytes, std::string_view key);

  void update(std::string_view data);
  // Writes the digest (digest_bytes() bytes) of what was given so far; the
  // hasher is unchanged, so update() may go on.
  void digest(unsigned char* out) const;
  // Back to the state of a new hasher of the same size and key.
  void reset() { state_ = keyed_; }

  std::size_t digest_bytes() const { return digest_bytes_; }

 private:
  struct State {
    std::array<std::uint64_t, 8> h{};
    std::array<unsigned char, kBlockBytes> buffer{};
    std::size_t buffered = 0;
    std::uint64_t counter_low = 0;
    std::uint64_t counter_high = 0;
  };
  static void compress(State& state, const unsigned char* block, bool last);

  std::size_t digest_bytes_;
  State state_;
  State keyed_;  // the state right after the key
  // With a key: keyed_ with the key block compressed, as it is once any
  // byte follows it; a hasher reset for each short text then compresses
  // one block, not two.
  State after_key_;
  bool keyed_block_ = false;
};

}  // namespace tavrel

#endif  // TAVREL_BASE_BLAKE2B_H_
