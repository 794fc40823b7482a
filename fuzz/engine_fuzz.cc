// Drives the fast, scan and staged pair engines and the reference side by side and aborts on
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

#include "byte_reader.h"
#include "engine_harness.h"

namespace tavrel {
namespace {

[[noreturn]] void differ(const std::string& what, const std::string& tested,
                         const std::string& reference) {
  std::fprintf(stderr, "engines differ on %s: %s, reference %s\n", what.c_str(), tested.c_str(),
               reference.c_str());
  std::abort();
}

class Session {
 public:
  Session(const std::vector<TokenId>& ids, TokenId fresh) : engines_(ids, differ), fresh_(fresh) {}

  void run(ByteReader& in) {
    while (!in.done() && engines_.size() >= 2) {
      switch (in.next() % 4) {
        case 0: {  // learning: the most frequent pair, merged
          auto choice = engines_.most_frequent();
          engines_.merge(choice->pair, target(choice->pair, in));
          break;
        }
        case 1: {  // reuse: the most frequent untried pair, then a hit or a miss
          auto choice = engines_.most_frequent_untried(tried_);
          if (!choice) {
            tried_.clear();
          } else if (in.next() % 2 == 0) {
            engines_.merge(choice->pair, target(choice->pair, in));
          } else {
            tried_.push_back(choice->pair);
          }
          break;
        }
        case 2: {  // any window of the sequence
          const std::vector<TokenId> ids = engines_.ids();
          const std::size_t at = in.next() % (ids.size() - 1);
          const TokenPair pair{ids[at], ids[at + 1]};
          engines_.merge(pair, target(pair, in));
          break;
        }
        default: {  // a pair that may not occur at all
          const TokenPair pair{id_operand(in), id_operand(in)};
          engines_.merge(pair, target(pair, in));
          break;
        }
      }
    }
  }

 private:
  // An id of the current sequence, picked by one byte.
  TokenId id_operand(ByteReader& in) {
    const std::vector<TokenId> ids = engines_.ids();
    return ids[in.next() % ids.size()];
  }

  // The merged id: fresh as in learning, or one the sequence may hold.
  TokenId target(TokenPair pair, ByteReader& in) {
    switch (in.next() % 4) {
      case 0:
        return pair.first;
      case 1:
        return pair.second;
      case 2:
        return id_operand(in);
      default:
        return fresh_++;
    }
  }

  SideBySide engines_;
  std::vector<TokenPair> tried_;
  TokenId fresh_;
};

}  // namespace
}  // namespace tavrel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::TokenId;
  tavrel::ByteReader in({data, size});
  const std::uint8_t shape = in.next();
  const int alphabet = 2 + (shape & 3);
  const TokenId base = (shape & 4) ? static_cast<TokenId>(65536 - 2 * alphabet) : 0;
  std::vector<TokenId> ids(in.next());
  for (TokenId& id : ids) id = static_cast<TokenId>(base + in.next() % alphabet);
  // Fresh ids wrap past 65535 onto ids the sequence holds, which is fine:
  // any merged id must work.
  tavrel::Session session(ids, static_cast<TokenId>(base + alphabet));
  session.run(in);
  return 0;
}
