#include "base/blake2b.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/failure.h"

namespace tavrel {
namespace {

constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

constexpr unsigned char kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t x = 0;
  for (int k = 7; k >= 0; --k) x = (x << 8) | p[k];
  return x;
}

inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 32);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 24);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 63);
}

}  // namespace

Blake2b::Blake2b(std::size_t digest_bytes, std::string_view key) : digest_bytes_(digest_bytes) {
  if (digest_bytes == 0 || digest_bytes > kMaxDigestBytes || key.size() > kMaxKeyBytes) {
    throw Failure("BLAKE2b takes a digest of 1 to 64 bytes and a key of at most 64 (given " +
                      std::to_string(digest_bytes) + " and " + std::to_string(key.size()) + ")",
                  FailureKind::kRefused);
  }
  state_.h = kIv;
  state_.h[0] ^= 0x01010000ull ^ (static_cast<std::uint64_t>(key.size()) << 8) ^ digest_bytes;
  if (!key.empty()) {
    // The key, padded with zeros, is the first block.
    std::memcpy(state_.buffer.data(), key.data(), key.size());
    state_.buffered = kBlockBytes;
  }
  keyed_ = state_;
  if (!key.empty()) {
    after_key_ = keyed_;
    after_key_.counter_low = kBlockBytes;
    compress(after_key_, after_key_.buffer.data(), false);
    after_key_.buffered = 0;
    keyed_block_ = true;
  }
}

void Blake2b::compress(State& state, const unsigned char* block, bool last) {
  std::uint64_t m[16];
  for (int k = 0; k < 16; ++k) m[k] = load64(block + 8 * k);
  std::uint64_t v[16];
  for (int k = 0; k < 8; ++k) {
    v[k] = state.h[k];
    v[k + 8] = kIv[k];
  }
  v[12] ^= state.counter_low;
  v[13] ^= state.counter_high;
  if (last) v[14] = ~v[14];
  for (const auto& s : kSigma) {
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int k = 0; k < 8; ++k) state.h[k] ^= v[k] ^ v[k + 8];
}

void Blake2b::update(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  State& s = state_;
  if (left > 0 && keyed_block_ && s.counter_low == 0 && s.counter_high == 0 &&
      s.buffered == kBlockBytes) {
    s = after_key_;  // nothing but the key so far
  }
  while (left > 0) {
    // A full buffer is compressed only once more bytes follow: the last
    // block is compressed by digest(), marked as the last.
    if (s.buffered == kBlockBytes) {
      s.counter_low += kBlockBytes;
      if (s.counter_low < kBlockBytes) ++s.counter_high;
      compress(s, s.buffer.data(), false);
      s.buffered = 0;
    }
    if (s.buffered == 0) {
      while (left > kBlockBytes) {
        s.counter_low += kBlockBytes;
        if (s.counter_low < kBlockBytes) ++s.counter_high;
        compress(s, p, false);
        p += kBlockBytes;
        left -= kBlockBytes;
      }
    }
    const std::size_t take = std::min(left, kBlockBytes - s.buffered);
    std::memcpy(s.buffer.data() + s.buffered, p, take);
    s.buffered += take;
    p += take;
    left -= take;
  }
}

void Blake2b::digest(unsigned char* out) const {
  State s = state_;
  s.counter_low += s.buffered;
  if (s.counter_low < s.buffered) ++s.counter_high;
  std::memset(s.buffer.data() + s.buffered, 0, kBlockBytes - s.buffered);
  compress(s, s.buffer.data(), true);
  for (std::size_t k = 0; k < digest_bytes_; ++k) {
    out[k] = static_cast<unsigned char>(s.h[k / 8] >> (8 * (k % 8)));
  }
}

}  // namespace tavrel
