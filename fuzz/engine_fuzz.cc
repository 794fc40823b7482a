// Drives the fast pair engine and the reference side by side and aborts on
// the first choice or sequence on which they differ.
//
// Input layout (missing bytes read as 0):
//   byte 0     alphabet size 2..5 (low bits) and whether ids sit at the top
//              of the id space (bit 2)
//   byte 1     sequence length 0..255
//   next bytes one id each, modulo the alphabet
//   rest       operations: an opcode byte, then its operand bytes
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pairs/engine.h"
#include "pairs/fast_engine.h"

namespace tavrel {
namespace {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }
  std::uint8_t next() { return done() ? 0 : data_[at_++]; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

std::string describe(const std::optional<PairCount>& c) {
  if (!c) return "none";
  return format_pair(c->pair) + " x" + std::to_string(c->count);
}

[[noreturn]] void differ(const char* what, const std::string& fast, const std::string& reference) {
  std::fprintf(stderr, "engines differ on %s: fast %s, reference %s\n", what, fast.c_str(),
               reference.c_str());
  std::abort();
}

std::string join(const std::vector<TokenId>& ids) {
  std::string out;
  for (TokenId id : ids) out += std::to_string(id) + " ";
  return out;
}

class Session {
 public:
  Session(std::vector<TokenId> ids, TokenId fresh)
      : fast_(ids), reference_(ids), fresh_(fresh) {}

  void run(Reader& in) {
    while (!in.done() && reference_.size() >= 2) {
      switch (in.next() % 4) {
        case 0: {  // learning: the most frequent pair, merged
          auto choice = check(fast_.most_frequent(), reference_.most_frequent());
          merge(choice->pair, target(choice->pair, in));
          break;
        }
        case 1: {  // reuse: the most frequent untried pair, then a hit or a miss
          auto choice = check(fast_.most_frequent_untried(tried_),
                              reference_.most_frequent_untried(tried_));
          if (!choice) {
            tried_.clear();
          } else if (in.next() % 2 == 0) {
            merge(choice->pair, target(choice->pair, in));
          } else {
            tried_.push_back(choice->pair);
          }
          break;
        }
        case 2: {  // any window of the sequence
          const std::vector<TokenId> ids = reference_.ids();
          const std::size_t at = in.next() % (ids.size() - 1);
          const TokenPair pair{ids[at], ids[at + 1]};
          merge(pair, target(pair, in));
          break;
        }
        default: {  // a pair that may not occur at all
          const TokenPair pair{id_operand(in), id_operand(in)};
          merge(pair, target(pair, in));
          break;
        }
      }
    }
  }

 private:
  std::optional<PairCount> check(std::optional<PairCount> fast, std::optional<PairCount> reference) {
    if (describe(fast) != describe(reference)) differ("choice", describe(fast), describe(reference));
    return reference;
  }

  void merge(TokenPair pair, TokenId merged) {
    fast_.merge(pair, merged);
    reference_.merge(pair, merged);
    if (fast_.ids() != reference_.ids()) differ("sequence", join(fast_.ids()), join(reference_.ids()));
    if (fast_.size() != reference_.size()) {
      differ("size", std::to_string(fast_.size()), std::to_string(reference_.size()));
    }
  }

  // An id of the current sequence, picked by one byte.
  TokenId id_operand(Reader& in) {
    const std::vector<TokenId> ids = reference_.ids();
    return ids[in.next() % ids.size()];
  }

  // The merged id: fresh as in learning, or one the sequence may hold.
  TokenId target(TokenPair pair, Reader& in) {
    switch (in.next() % 4) {
      case 0: return pair.first;
      case 1: return pair.second;
      case 2: return id_operand(in);
      default: return fresh_++;
    }
  }

  FastEngine fast_;
  ReferenceEngine reference_;
  std::vector<TokenPair> tried_;
  TokenId fresh_;
};

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::TokenId;
  tavrel::Reader in({data, size});
  const std::uint8_t shape = in.next();
  const int alphabet = 2 + (shape & 3);
  const TokenId base = (shape & 4) ? static_cast<TokenId>(65536 - 2 * alphabet) : 0;
  std::vector<TokenId> ids(in.next());
  for (TokenId& id : ids) id = static_cast<TokenId>(base + in.next() % alphabet);
  // Fresh ids wrap past 65535 onto ids the sequence holds, which is fine:
  // any merged id must work.
  tavrel::Session session(std::move(ids), static_cast<TokenId>(base + alphabet));
  session.run(in);
  return 0;
}
