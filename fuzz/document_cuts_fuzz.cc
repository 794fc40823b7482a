// Cuts a document at its safe cuts (codec/document_cuts.h) and aborts when
// the ids of the parts, each normalised and merged alone by the literal
// learned order, joined, differ from the ids of the whole document; the
// same for the cuts made reading the document block by block.
//
// Input layout (missing bytes read as 0):
//   byte 0     bit 0: byte fallback; bit 1: markers kept as edges
//   byte 1     merges learned, 0..255
//   byte 2     wanted part size 1..64; byte 3: block size 1..64
//   next 48    the training text: a fragment per byte
//   rest       the document: a fragment per byte, 160 at most
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "byte_reader.h"
#include "document_cuts_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  ByteReader in({data, size});
  const std::uint8_t shape = in.next();
  const int merges = in.next();
  const std::size_t want = 1 + in.next() % 64;
  const std::size_t block = 1 + in.next() % 64;
  std::vector<std::uint8_t> picks;
  for (int i = 0; i < 48; ++i) picks.push_back(in.next());
  const std::string training = document_of(picks);
  picks.clear();
  while (!in.done() && picks.size() < 160) picks.push_back(in.next());
  const std::string document = document_of(picks);

  const LearnedEncoder encoder(trained_on(training + training, merges, shape & 1));
  if (!encoder.order().plain()) std::abort();  // training makes plain models
  const MarkerRule rule = (shape & 2) ? MarkerRule::kEdge : MarkerRule::kCaret;
  const DocumentCuts cuts(encoder, kMarkers, rule);
  const Ids whole = reference_ids(encoder, document, rule);
  const std::vector<std::size_t> all = cuts.all(document);
  for (std::size_t cut : all) {
    if (parts_ids(encoder, document, {cut}, rule) != whole) {
      std::fprintf(stderr, "cut at %zu of %zu bytes changes the ids\n", cut, document.size());
      std::abort();
    }
  }
  if (document.size() > want) {
    const std::vector<std::size_t> streamed = streamed_cuts(cuts, document, want, block);
    for (std::size_t cut : streamed) {
      if (!std::binary_search(all.begin(), all.end(), cut)) {
        std::fprintf(stderr, "streamed cut at %zu is not a safe cut\n", cut);
        std::abort();
      }
    }
    if (parts_ids(encoder, document, streamed, rule) != whole) std::abort();
  }
  return 0;
}
