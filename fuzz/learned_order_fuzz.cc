// Applies a model's merges in learned order with the engine, with its block
// engine alone, with its token walk and its automaton where the model is
// plain, and with the literal reference, and aborts when the results differ.
//
// Input layout (missing bytes read as 0):
//   byte 0     alphabet size 2..9 (low 3 bits); bit 3: ids sit at the top of
//              the id space; bit 4: merges as training makes them (each into
//              a fresh id above every earlier one); bit 5, with bit 4: runs
//   byte 1     number of merges 0..31
//   next       per merge: first and second id, each one of the alphabet's ids
//              or of eight more above it (as trained: of the ids so far), and
//              the merged id, from its own byte unless trained
//   rest       the sequence: one id of the alphabet per byte, 512 at most
//              (the reference costs a scan of the sequence per pass); with
//              runs, the byte also says how often the id repeats (1 to 128
//              times), up to 8,192 ids: long runs, and sequences the engine
//              cuts into several chunks around them. Trained merges keep the
//              passes few, so the reference stays cheap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "byte_reader.h"
#include "pairs/learned_order.h"
#include "pairs/token_automaton.h"

namespace {

void print(const char* what, const std::vector<tavrel::TokenId>& ids) {
  std::fprintf(stderr, "%s:", what);
  for (tavrel::TokenId id : ids) std::fprintf(stderr, " %u", static_cast<unsigned>(id));
  std::fprintf(stderr, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::TokenId;
  tavrel::ByteReader in({data, size});
  const std::uint8_t shape = in.next();
  const int alphabet = 2 + (shape & 7);
  const int span = alphabet + 8;
  const bool trained = shape & 16;
  // At the top, the largest id a model can make is 65535.
  const int base = (shape & 8) ? 65536 - (trained ? alphabet + 31 : span) : 0;
  auto id = [&](int range) { return static_cast<TokenId>(base + in.next() % range); };

  tavrel::Record::Merges merges;
  int fresh = alphabet;
  for (int count = in.next() % 32; count > 0; --count) {
    const TokenId first = id(trained ? fresh : span);
    const TokenId second = id(trained ? fresh : span);
    if (!trained) {
      merges.insert_or_assign(tavrel::TokenPair{first, second}, id(span));
    } else if (merges.emplace(tavrel::TokenPair{first, second}, static_cast<TokenId>(base + fresh))
                   .second) {
      ++fresh;
    }
  }
  const bool runs = trained && (shape & 32);
  std::vector<TokenId> ids;
  if (runs) {
    while (!in.done() && ids.size() < 8192) {
      const std::uint8_t byte = in.next();
      ids.insert(ids.end(), std::size_t{1} << ((byte / alphabet) % 8),
                 static_cast<TokenId>(base + byte % alphabet));
    }
  } else {
    while (!in.done() && ids.size() < 512) ids.push_back(id(alphabet));
  }

  const tavrel::LearnedOrder order(merges);
  const std::vector<TokenId> reference = tavrel::merge_in_learned_order_reference(ids, merges);
  const auto expect_reference = [&](const char* what, const std::vector<TokenId>& got) {
    if (got == reference) return;
    print("input", ids);
    print(what, got);
    print("reference", reference);
    std::abort();
  };
  expect_reference("engine", order.apply(ids));
  expect_reference("blocks", order.apply_blocks(ids));
  const tavrel::TokenAutomaton* automaton = order.automaton();
  bool base_ids_only = true;
  for (const auto& merge : merges) {
    for (TokenId id : ids) base_ids_only = base_ids_only && id != merge.second;
  }
  if (automaton != nullptr && base_ids_only && automaton->covers(ids.size())) {
    expect_reference("walk", automaton->walk().apply(ids));
    expect_reference("automaton", automaton->apply(ids));
  }
  return 0;
}
