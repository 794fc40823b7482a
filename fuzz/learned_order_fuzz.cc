// Applies a model's merges in learned order with the engine and with the
// literal reference, and aborts when the two results differ.
//
// Input layout (missing bytes read as 0):
//   byte 0     alphabet size 2..9 (low 3 bits); bit 3: ids sit at the top of
//              the id space
//   byte 1     number of merges 0..31
//   next       three bytes per merge: first, second and merged id, each one of
//              the alphabet's ids or of eight more above it
//   rest       the sequence: one id of the alphabet per byte
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "pairs/learned_order.h"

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

void print(const char* what, const std::vector<tavrel::TokenId>& ids) {
  std::fprintf(stderr, "%s:", what);
  for (tavrel::TokenId id : ids) std::fprintf(stderr, " %u", static_cast<unsigned>(id));
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::TokenId;
  Reader in({data, size});
  const std::uint8_t shape = in.next();
  const int alphabet = 2 + (shape & 7);
  const int span = alphabet + 8;
  const int base = (shape & 8) ? 65536 - span : 0;
  auto id = [&](int range) { return static_cast<TokenId>(base + in.next() % range); };

  tavrel::Record::Merges merges;
  for (int count = in.next() % 32; count > 0; --count) {
    const TokenId first = id(span);
    const TokenId second = id(span);
    merges.insert_or_assign(tavrel::TokenPair{first, second}, id(span));
  }
  std::vector<TokenId> ids;
  while (!in.done()) ids.push_back(id(alphabet));

  const std::vector<TokenId> fast = tavrel::LearnedOrder(merges).apply(ids);
  const std::vector<TokenId> reference = tavrel::merge_in_learned_order_reference(ids, merges);
  if (fast != reference) {
    print("input", ids);
    print("engine", fast);
    print("reference", reference);
    std::abort();
  }
  return 0;
}
