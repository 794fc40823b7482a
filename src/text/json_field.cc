#include "text/json_field.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of the eight bytes of `w` needs a look of its own inside a
// string: a quote, a backslash, a control character, or a byte of a
// multi-byte sequence. Each test below is exact as a test of "any byte".
bool any_special(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t found = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                              ((w - kOnes * 0x20) & ~w) | w;
  return (found & kHighs) != 0;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The value of each hex digit; -1 for any other byte.
constexpr auto kHex = [] {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                      : -1;
  }
  return table;
}();

// Writes the UTF-8 form of code point `cp` (no surrogate) at `w`.
char* put_utf8(std::uint32_t cp, char* w) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// An escaped surrogate that is not half of a pair stands for no character:
// it is written as a byte that no UTF-8 text holds, which the caller's
// decoding replaces by one U+FFFD and counts as one replaced byte: the text
// then reads as the str a full reader gives, whose lone surrogate the
// tokenizer reads as one U+FFFD.
constexpr std::uint32_t kLoneSurrogate = 0xD800;
constexpr char kLoneSurrogateByte = static_cast<char>(0xFF);

class Reader {
 public:
  explicit Reader(std::string_view line)
      : p_(reinterpret_cast<const unsigned char*>(line.data())), end_(p_ + line.size()) {}

  // json_string_field(): the length of the text written at `out`, or -1.
  std::ptrdiff_t field(std::string_view name, char* out) {
    skip_space();
    if (!take('{')) return -1;
    std::ptrdiff_t length = -1;  // of the last value of `name` so far, a string
    skip_space();
    if (peek('}')) return -1;  // an empty object has no such field
    for (;;) {
      if (!take('"')) return -1;
      const unsigned char* key = p_;
      bool escaped = false;
      char* none = nullptr;
      if (!string<false>(none, escaped) || escaped) return -1;
      const bool wanted =
          std::string_view(reinterpret_cast<const char*>(key), p_ - 1 - key) == name;
      skip_space();
      if (!take(':')) return -1;
      skip_space();
      if (wanted && peek('"')) {
        ++p_;
        char* w = out;  // a later value of the key takes its place
        if (!string<true>(w, escaped)) return -1;
        length = w - out;
      } else {
        if (!value(1)) return -1;
        if (wanted) length = -1;
      }
      skip_space();
      if (take('}')) return at_end() ? length : -1;
      if (!take(',')) return -1;
      skip_space();
    }
  }

 private:
  bool peek(char c) const { return p_ < end_ && *p_ == static_cast<unsigned char>(c); }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        ++p_;
        bool escaped = false;
        char* none = nullptr;
        return string<false>(none, escaped);
      }
      case '{':
      case '[':
        return container(depth + 1);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool container(int depth) {
    if (depth > kDeepest) return false;
    const bool object = *p_++ == '{';
    const char close = object ? '}' : ']';
    skip_space();
    if (take(close)) return true;
    for (;;) {
      if (object) {
        bool escaped = false;
        char* none = nullptr;
        if (!take('"') || !string<false>(none, escaped)) return false;
        skip_space();
        if (!take(':')) return false;
        skip_space();
      }
      if (!value(depth)) return false;
      skip_space();
      if (take(close)) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() ||
        std::memcmp(p_, w.data(), w.size()) != 0) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  bool digits() {
    const unsigned char* start = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return p_ > start;
  }

  bool number() {
    const unsigned char* start = p_;
    take('-');
    if (!take('0')) {
      if (p_ == end_ || *p_ < '1' || *p_ > '9') return false;
      digits();
    }
    if (take('.') && !digits()) return false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return static_cast<std::size_t>(p_ - start) <= kLongestNumber;
  }

  // Length of the well-formed UTF-8 sequence at p_ (a byte of 0x80 or
  // more), or 0.
  std::size_t sequence() const {
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned char lead = p_[0];
    auto in = [&](std::size_t i, unsigned char low, unsigned char high) {
      return i < left && p_[i] >= low && p_[i] <= high;
    };
    if (lead >= 0xC2 && lead <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
      const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
      return in(1, low, high) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
      return in(1, low, high) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    const int a = kHex[p_[0]], b = kHex[p_[1]], c = kHex[p_[2]], d = kHex[p_[3]];
    if ((a | b | c | d) < 0) return false;
    cp = static_cast<std::uint32_t>(a << 12 | b << 8 | c << 4 | d);
    p_ += 4;
    return true;
  }

  // Reads the escape of a low surrogate (\\uDC00 to \\uDFFF) at p_ into
  // `low`, when one is there; moves past nothing otherwise.
  bool low_surrogate(std::uint32_t& low) {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
    const unsigned char* at = p_;
    p_ += 2;
    if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) return true;
    p_ = at;
    return false;
  }

  // An escape, its backslash read; with kWrite, its text written at `w`.
  template <bool kWrite>
  bool escape(char*& w) {
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = static_cast<char>(c);
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (low_surrogate(low)) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            cp = kLoneSurrogate;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kLoneSurrogate;
        }
        if constexpr (kWrite) {
          if (cp == kLoneSurrogate) {
            *w++ = kLoneSurrogateByte;
          } else {
            w = put_utf8(cp, w);
          }
        }
        return true;
      }
      default:
        return false;
    }
    if constexpr (kWrite) *w++ = plain;
    return true;
  }

  // Moves p_ to the first byte that needs a look of its own inside a string
  // (any_special), or near the end of the line.
  void skip_plain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed, so bytes of 0x80 and more count as below a space.
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (any_special(w)) return;
      p_ += 8;
    }
  }

  // A string, its opening quote read, up to and past its closing quote;
  // with kWrite, its text written at `w`; `escaped` set when it holds an
  // escape.
  template <bool kWrite>
  bool string(char*& w, bool& escaped) {
    const unsigned char* run = p_;  // bytes not yet written
    auto flush = [&] {
      if constexpr (kWrite) {
        std::memcpy(w, run, static_cast<std::size_t>(p_ - run));
        w += p_ - run;
      }
    };
    for (;;) {
      skip_plain();
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c == '\\') {
        flush();
        ++p_;
        escaped = true;
        if (!escape<kWrite>(w)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        // A byte that starts no well-formed sequence is kept as it is, as
        // in plain text: the encoding replaces it and counts it.
        const std::size_t n = sequence();
        p_ += n == 0 ? 1 : n;
      }
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

std::optional<std::size_t> json_string_field(std::string_view line, std::string_view field,
                                             char* out) {
  const std::ptrdiff_t length = Reader(line).field(field, out);
  if (length < 0) return std::nullopt;
  return static_cast<std::size_t>(length);
}

}  // namespace tavrel
