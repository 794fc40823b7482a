// BLAKE2b against RFC 7693's example and digests of Python's hashlib
// (keyed, short), fed whole and in pieces, and reset between texts.
#include "base/blake2b.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace tavrel {
namespace {

std::string hex_digest(const Blake2b& hash) {
  unsigned char digest[Blake2b::kMaxDigestBytes];
  hash.digest(digest);
  std::string out;
  char pair[3];
  for (std::size_t k = 0; k < hash.digest_bytes(); ++k) {
    std::snprintf(pair, sizeof pair, "%02x", digest[k]);
    out += pair;
  }
  return out;
}

std::string counting(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t k = 0; k < size; ++k) text[k] = static_cast<char>(k);
  return text;
}

TEST(Blake2bTest, GivesTheDigestsOfTheRfcAndOfHashlib) {
  Blake2b plain(64, "");
  plain.update("abc");
  EXPECT_EQ(hex_digest(plain),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  Blake2b empty(8, "0");
  EXPECT_EQ(hex_digest(empty), "83e1045460752d64");
  // 200 bytes keyed, whole, in pieces across the block edge, and after a
  // reset from another text.
  const std::string text = counting(200);
  Blake2b keyed(8, "key");
  keyed.update(text);
  EXPECT_EQ(hex_digest(keyed), "65baf3556e3f2fc8");
  keyed.reset();
  keyed.update("another text");
  keyed.reset();
  for (std::size_t at = 0; at < text.size(); at += 7) {
    keyed.update(std::string_view(text).substr(at, 7));
  }
  EXPECT_EQ(hex_digest(keyed), "65baf3556e3f2fc8");
}

TEST(Blake2bTest, RefusesSizesOutOfRange) {
  EXPECT_THROW(Blake2b(0, ""), Failure);
  EXPECT_THROW(Blake2b(65, ""), Failure);
  EXPECT_THROW(Blake2b(8, std::string(65, 'k')), Failure);
}

}  // namespace
}  // namespace tavrel
